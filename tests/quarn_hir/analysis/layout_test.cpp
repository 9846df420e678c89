// Data layout over hand-built checked-program records: scalar and pointer sizes under several
// data layouts, struct offsets and representations, enum tags and payloads, the prelude
// instances, field and variant queries, written types, every failure with its position, the
// nesting bound, and views over the analyser's state.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarn_ast/text.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/layout.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Span;
using quarn_ast::TypeAnnotation;
using CT = CanonicalType;

// The order is pointer size, pointer alignment, usize size, usize alignment. Eight for the pointer
// gives 64-bit scalars alignment 8, where the hosted layout gives them 4, so most expected sizes
// differ between the two.
constexpr TargetDataLayout kWide{8, 8, 8, 8};

// Gives the "line:col" text that a diagnostic prints after "at", so an expected message can be
// built from the span of the definition instead of a fixed number.
std::string position(Span span) { return std::to_string(span.line) + ":" + std::to_string(span.col); }
// Pointer and usize differ here on purpose: under the other two layouts they are equal, so only
// this one shows which of them a type follows.
constexpr TargetDataLayout kNarrowPointerWideUsize{4, 4, 8, 8};

// ---------------------------------------------------------------------------------------------
// Written types

TypeAnnotation named(std::string name) { return quarn_ast::NamedType{std::move(name)}; }
// The base is kept as written, with any module prefix, and the argument count is not checked
// against a definition; the tests pass unknown bases and wrong counts through here.
TypeAnnotation generic(std::string base, std::vector<TypeAnnotation> args) {
    return quarn_ast::GenericType{std::move(base), std::move(args)};
}
// Stands for the mutable pointer: it matches `CT::Pointer{true, ...}`, while `const_ptr` matches
// `CT::Pointer{false, ...}`. Both have the same size, so mixing them up shows only when a TypeId
// is resolved.
TypeAnnotation ptr(TypeAnnotation pointee) { return quarn_ast::PointerType{std::move(pointee)}; }
TypeAnnotation const_ptr(TypeAnnotation pointee) { return quarn_ast::ConstPointerType{std::move(pointee)}; }
TypeAnnotation list(TypeAnnotation element) { return quarn_ast::ListType{std::move(element)}; }
// Matches `CT::Slice{false, ...}`; `mut_slice` matches the one with `true`.
TypeAnnotation slice(TypeAnnotation element) { return quarn_ast::SliceType{std::move(element)}; }
TypeAnnotation mut_slice(TypeAnnotation element) { return quarn_ast::MutSliceType{std::move(element)}; }
TypeAnnotation borrow(bool is_mutable, TypeAnnotation pointee) {
    return quarn_ast::BorrowType{is_mutable, std::move(pointee)};
}
// The length is 32 bits wide, so one array of u8 can reach 4294967295 bytes, the largest size a
// layout can hold. The overflow tests start from there.
TypeAnnotation array(TypeAnnotation element, std::uint32_t length) {
    return quarn_ast::ArrayType{std::move(element), length};
}
// The calling convention is part of the type: two functions that differ in nothing else do not
// match.
TypeAnnotation function(quarn_ast::CallConvention convention, std::vector<TypeAnnotation> params, TypeAnnotation ret) {
    return quarn_ast::FunctionType{convention, std::move(params), std::move(ret)};
}
TypeAnnotation closure(std::vector<TypeAnnotation> params, TypeAnnotation ret) {
    return quarn_ast::ClosureType{std::move(params), std::move(ret)};
}
const TypeAnnotation kUnit = quarn_ast::UnitType{};
// Has the size of `kI32` but is a type of its own: it matches `IntegerType::LegacyInt` and not
// `IntegerType::I32`.
const TypeAnnotation kInt = quarn_ast::IntType{};
const TypeAnnotation kU8 = quarn_ast::U8Type{};
const TypeAnnotation kU16 = quarn_ast::U16Type{};
const TypeAnnotation kI32 = quarn_ast::I32Type{};
const TypeAnnotation kU32 = quarn_ast::U32Type{};
const TypeAnnotation kI64 = quarn_ast::I64Type{};
const TypeAnnotation kBool = quarn_ast::BoolType{};
// Neither has a layout nor matches a canonical type, not even Unit, so it serves as the written
// type that fails everywhere.
const TypeAnnotation kInferred = quarn_ast::InferredType{};

// ---------------------------------------------------------------------------------------------
// Checked-program records built by hand, as the analyser lays them out: the type table starts
// with Unit, the prelude enums Option and Result come first (symbols 0 and 1), every definition
// and each of its fields or variants sits on a line of its own.

struct FieldDecl {
    std::string name;
    // May name a struct that is declared later, because names are looked up when a layout is asked
    // for. The mutual recursion test relies on this.
    TypeAnnotation annotation;
};
// Carries no discriminant: `enumeration` numbers the variants by their position in the list.
struct VariantDecl {
    std::string name;
    // Empty for a variant that is a tag and nothing more.
    std::vector<TypeAnnotation> payload;
};

// Ids come from running counters, so the order of calls decides them: a new definition or type
// added in the middle of a test shifts the ids after it. TypeIds are indexes into `program.types`.
// Declaring a struct or enum does not add its type to that table; `struct_type` and `enum_type`
// do, and several tests depend on the difference.
class ProgramBuilder {
public:
    explicit ProgramBuilder(TargetDataLayout layout = kHostedDataLayout, bool prelude = true) {
        program.layout = layout;
        // Must come before any other type so that Unit is t0 and the first type a test interns is
        // t1.
        program.types.emplace_back(CT::Unit{});
        if (prelude) {
            // Option before Result: `kOption` and `kResult` are fixed at 0 and 1 and rest on this
            // order.
            enumeration("Option", {{"None", {}}, {"Some", {named("T")}}}, {"T"});
            enumeration("Result", {{"Ok", {named("T")}}, {"Err", {named("E")}}}, {"T", "E"});
        }
    }

    // The TypeId of `type`, appended when it is new.
    TypeId type(CanonicalType type) {
        // Comparing by value keeps each type in the table once. Calling this for a known type is
        // thus a lookup, which the tests use to name the TypeId they expect.
        for (std::size_t i = 0; i < program.types.size(); ++i) {
            if (program.types[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
        }
        // Entries are appended and not removed or moved, so TypeIds handed out earlier keep their
        // meaning.
        program.types.push_back(std::move(type));
        return TypeId{static_cast<std::uint32_t>(program.types.size() - 1)};
    }
    TypeId integer(IntegerType kind) { return type(CT::Integer{kind}); }

    // Returns the symbol and leaves the type table alone. A struct that is not interned is laid
    // out straight from its definition, an interned one through its TypeId; tests that need the
    // second path call `struct_type` as well.
    SymbolId structure(std::string name, std::vector<FieldDecl> fields, quarn_ast::Repr repr = quarn_ast::Repr::Quarn,
                       std::vector<std::string> params = {}) {
        // Taken before the fields, so that the definition gets the line above its first field.
        TypeDef def = definition(std::move(name), std::move(params));
        StructDefKind kind;
        kind.repr = repr;
        for (auto& field : fields) {
            // Field ids run on through the whole program instead of starting again for each
            // struct. That makes a field of another struct recognisable as foreign: after Point
            // {x, y} the next struct's first field is FieldId 2, not 0.
            kind.fields.push_back(FieldDef{FieldId{field_count_++}, std::move(field.name),
                                           std::move(field.annotation), Span{line_++, 5}});
        }
        def.kind = std::move(kind);
        program.type_defs.push_back(std::move(def));
        return program.type_defs.back().symbol;
    }

    // As with `structure`, the enum's type is not interned here.
    SymbolId enumeration(std::string name, std::vector<VariantDecl> variants, std::vector<std::string> params = {}) {
        TypeDef def = definition(std::move(name), std::move(params));
        EnumDefKind kind;
        // Starts at 0 for each enum, unlike the variant ids, which run on. Result's Ok has tag 0
        // but VariantId 2, and Err has tag 1 but VariantId 3.
        std::uint32_t discriminant = 0;
        for (auto& variant : variants) {
            kind.variants.push_back(VariantDef{VariantId{variant_count_++}, std::move(variant.name),
                                               std::move(variant.payload), discriminant++, Span{line_++, 5}});
        }
        def.kind = std::move(kind);
        program.type_defs.push_back(std::move(def));
        return program.type_defs.back().symbol;
    }

    // The struct or enum type of a definition, interned.
    TypeId struct_type(SymbolId symbol, std::vector<TypeId> args = {}) {
        // The symbol is not checked, neither for existence nor for its kind. The failure tests
        // need this to build struct types that name an enum or no definition at all.
        return type(CT::Struct{symbol, std::move(args)});
    }
    // Equally unchecked, so `enum_type` of a struct's symbol gives a type whose definition has the
    // other kind.
    TypeId enum_type(SymbolId symbol, std::vector<TypeId> args = {}) { return type(CT::Enum{symbol, std::move(args)}); }

    // The symbol must belong to a definition, because the lookup result is dereferenced directly.
    // The reference points into the program's definitions, so use it before declaring further
    // ones.
    const TypeDef& def(SymbolId symbol) const { return *program.find_type_def(symbol); }
    // Requires a struct symbol. The tests take the id or span from the result at once and do not
    // hold the reference across another declaration.
    const FieldDef& field(SymbolId symbol, std::string_view name) const {
        for (const auto& field : def(symbol).kind.as_struct()->fields) {
            if (field.name == name) return field;
        }
        // A mistyped field name stops the test here instead of turning into a wrong expected
        // value.
        throw std::logic_error("no such field");
    }
    // The counterpart of `field` for enums: it needs an enum symbol, and the id it leads to is
    // unique in the program, so it can also be used to ask the wrong enum.
    const VariantDef& variant(SymbolId symbol, std::string_view name) const {
        for (const auto& variant : def(symbol).kind.as_enum()->variants) {
            if (variant.name == name) return variant;
        }
        throw std::logic_error("no such variant");
    }
    // "L:C" of a definition, for expected failure texts.
    std::string at(SymbolId symbol) const { return position(def(symbol).span); }

    // Public because tests hand it to the layout functions and may swap its data layout between
    // queries.
    HirProgram program;

private:
    // Shared first step of `structure` and `enumeration`: it consumes one symbol and one line, and
    // the caller fills in the kind.
    TypeDef definition(std::string name, std::vector<std::string> params) {
        TypeDef def;
        def.symbol = SymbolId{symbol_count_++};
        // Only definitions with parameters use up a generic id, so a plain struct declared in
        // between does not shift the ids of later generic ones.
        if (!params.empty()) def.generic = GenericDefId{generic_count_++};
        def.name = std::move(name);
        def.generic_params = std::move(params);
        // Definitions sit in column 1 and their fields and variants in column 5, so a position in
        // a failure text also tells which of the two was meant.
        def.span = Span{line_++, 1};
        return def;
    }

    std::uint32_t symbol_count_ = 0;
    std::uint32_t generic_count_ = 0;
    std::uint32_t field_count_ = 0;
    std::uint32_t variant_count_ = 0;
    std::uint64_t line_ = 1;
};

// Valid for builders made with the prelude, which is the default.
constexpr SymbolId kOption{0};
constexpr SymbolId kResult{1};

// ---------------------------------------------------------------------------------------------
// Results as short texts, so that tables compare one string per case.

std::string show(const Diagnostic& d) { return to_string(d); }
// Written "size/align": "8/4" is 8 bytes aligned to 4.
std::string show(const TypeLayout& l) { return std::to_string(l.size) + "/" + std::to_string(l.align); }
// The number is the index in the type table, so "t0" is Unit in a built program.
std::string show(TypeId t) { return "t" + std::to_string(t.value); }
// Offsets are listed in declaration order and the list stays empty for a struct without fields, as
// in "size=0 align=1 offsets=".
std::string show(const StructLayout& l) {
    std::string out = "size=" + std::to_string(l.size) + " align=" + std::to_string(l.align) + " offsets=";
    for (std::size_t i = 0; i < l.field_offsets.size(); ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(l.field_offsets[i]);
    }
    return out;
}
std::string show(const EnumLayout& l) {
    return "size=" + std::to_string(l.size) + " align=" + std::to_string(l.align) +
           " payload_offset=" + std::to_string(l.payload_offset) + " payload_size=" + std::to_string(l.payload_size) +
           " payload_align=" + std::to_string(l.payload_align);
}
// The type and the byte offset: "t2@4" is type 2 at byte 4. For a variant's fields the offset
// counts from the start of the enum value, not of the payload.
std::string show(const FieldLayout& l) { return show(l.ty) + "@" + std::to_string(l.offset); }
std::string show(const VariantLayout& l) {
    std::string out = "tag=" + std::to_string(l.discriminant) + " payload_offset=" + std::to_string(l.payload_offset) +
                      " fields=[";
    for (std::size_t i = 0; i < l.fields.size(); ++i) out += (i == 0 ? "" : " ") + show(l.fields[i]);
    return out + "]";
}
// Gives one string for success and failure alike, so a table row can expect either. The `show`
// overloads for the result types have to stand above this template: they live in the unnamed
// namespace, where argument-dependent lookup at instantiation does not find later ones.
template <class T>
std::string show(const LayoutResult<T>& result) {
    return result ? show(*result) : show(result.error());
}

// Lays out a written type without interning it; `bindings` maps parameter names to TypeIds.
std::string written_layout(const HirProgram& program, const TypeAnnotation& annotation,
                           const LayoutBindings& bindings = {}) {
    // A fresh guard per call keeps one query's state out of the next.
    LayoutVisited visited;
    return show(layout_annotation(program, annotation, bindings, visited));
}

// `layout_enum` wants a guard from its caller, unlike `layout_struct`, and this supplies one per
// query.
std::string enum_layout(const HirProgram& program, SymbolId symbol, std::vector<TypeId> args = {}) {
    LayoutVisited visited;
    return show(layout_enum(program, symbol, args, visited));
}

// The text for types reached by TypeId. A written type without a layout fails with the same code
// but a message that quotes the type, so the two are not interchangeable in expectations.
const std::string kUnavailable =
    "E_LAYOUT_UNAVAILABLE at 1:1: open or hosted compatibility type has no native object layout";
const std::string kArrayOverflow = "E_LAYOUT_OVERFLOW at 1:1: array layout overflows u32";
// Reported for nesting that is merely too deep. A cycle found through the type table gives the
// recursion text below instead, and some tests check which of the two ends the walk.
const std::string kTooDeep = "E_LAYOUT_DEPTH at 1:1: type nesting exceeds 512 levels in layout";
const std::string kRecursive = "E_RECURSIVE_LAYOUT at 1:1: recursive by-value type has no finite layout";

// ---------------------------------------------------------------------------------------------
// Types by TypeId

TEST(LayoutOf, EveryCanonicalVariantUnderThreeDataLayouts) {
    // Each row holds a type and its expected text per data layout, failures included.
    struct Case {
        CanonicalType type;
        std::string hosted, wide, narrow_pointer;  // 4/4/4/4, 8/8/8/8, 4/4/8/8
    };
    // u8 and i32 have to be interned before the rows are built, since compound types refer to
    // their parts by TypeId.
    ProgramBuilder b;
    const TypeId u8 = b.integer(IntegerType::U8);
    const TypeId i32 = b.integer(IntegerType::I32);
    // Slices, string views and closures are a pointer plus a usize: the size is the sum and the
    // alignment the larger of the two. With a 4-byte pointer and an 8-byte usize that gives 4 + 8
    // = 12 and alignment 8.
    const std::vector<Case> cases = {
        {CT::Unit{}, "0/1", "0/1", "0/1"},
        {CT::Integer{IntegerType::I8}, "1/1", "1/1", "1/1"},
        {CT::Integer{IntegerType::U8}, "1/1", "1/1", "1/1"},
        {CT::Bool{}, "1/1", "1/1", "1/1"},
        {CT::Integer{IntegerType::I16}, "2/2", "2/2", "2/2"},
        {CT::Integer{IntegerType::U16}, "2/2", "2/2", "2/2"},
        {CT::Integer{IntegerType::I32}, "4/4", "4/4", "4/4"},
        {CT::Integer{IntegerType::U32}, "4/4", "4/4", "4/4"},
        {CT::Integer{IntegerType::LegacyInt}, "4/4", "4/4", "4/4"},
        {CT::Float{}, "4/4", "4/4", "4/4"},
        {CT::F32{}, "4/4", "4/4", "4/4"},
        // 64-bit scalars follow the pointer size, not usize.
        {CT::Integer{IntegerType::I64}, "8/4", "8/8", "8/4"},
        {CT::Integer{IntegerType::U64}, "8/4", "8/8", "8/4"},
        {CT::F64{}, "8/4", "8/8", "8/4"},
        {CT::Integer{IntegerType::Usize}, "4/4", "8/8", "8/8"},
        {CT::LegacyStr{}, "4/4", "8/8", "4/4"},
        {CT::Pointer{true, u8}, "4/4", "8/8", "4/4"},
        {CT::Borrow{false, i32}, "4/4", "8/8", "4/4"},
        {CT::Function{quarn_ast::CallConvention::C, {i32}, i32}, "4/4", "8/8", "4/4"},
        {CT::Slice{true, u8}, "8/4", "16/8", "12/8"},
        {CT::StringView{}, "8/4", "16/8", "12/8"},
        {CT::ClosureShape{{u8}, i32}, "8/4", "16/8", "12/8"},
        {CT::Array{i32, 3}, "12/4", "12/4", "12/4"},
        {CT::Array{u8, 0}, "0/1", "0/1", "0/1"},
        {CT::LegacyBytes{}, kUnavailable, kUnavailable, kUnavailable},
        {CT::LegacyBuffer{}, kUnavailable, kUnavailable, kUnavailable},
        {CT::LegacyList{i32}, kUnavailable, kUnavailable, kUnavailable},
        {CT::GenericParam{GenericDefId{0}, 0}, kUnavailable, kUnavailable, kUnavailable},
    };
    // The ids are taken once and reused for the three layouts, because a TypeId does not depend on
    // the data layout.
    std::vector<TypeId> ids;
    for (const auto& c : cases) ids.push_back(b.type(c.type));
    // Pairs each layout with the member of `Case` that holds its expectations, so one loop covers
    // the three columns.
    const std::vector<std::pair<TargetDataLayout, std::string Case::*>> layouts = {
        {kHostedDataLayout, &Case::hosted}, {kWide, &Case::wide}, {kNarrowPointerWideUsize, &Case::narrow_pointer}};
    for (const auto& [data_layout, expected] : layouts) {
        // Swapping the layout under the same table is enough, as sizes are worked out anew on each
        // query.
        b.program.layout = data_layout;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(show(layout_of(b.program, ids[i])), cases[i].*expected)
                << debug_text(cases[i].type) << " pointer_size=" << data_layout.pointer_size;
        }
    }
}

TEST(LayoutOf, ArraysMultiplyInSixtyFourBitsAndCheckAgainstU32) {
    ProgramBuilder b;
    const TypeId i32 = b.integer(IntegerType::I32);
    const TypeId u8 = b.integer(IntegerType::U8);
    const TypeId lists = b.type(CT::LegacyList{i32});
    // 4 * 2147483648 is 8589934592, exactly twice 2^32. In 32 bits the product would wrap to 0 and
    // look like a valid empty array.
    EXPECT_EQ(show(layout_of(b.program, b.type(CT::Array{i32, 2147483648u}))), kArrayOverflow);
    // 4 * 1073741823 is 4294967292, the largest multiple of 4 that fits in 32 bits.
    EXPECT_EQ(show(layout_of(b.program, b.type(CT::Array{i32, 1073741823u}))), "4294967292/4");
    EXPECT_EQ(show(layout_of(b.program, b.type(CT::Array{u8, 4294967295u}))), "4294967295/1");
    // An array of arrays whose product passes 32 bits only at the outer level.
    const TypeId inner = b.type(CT::Array{i32, 65536});
    // The inner array is 4 * 65536 = 262144 bytes. Times 16383 that is 4294705152, which fits;
    // times 16384 it is 4294967296, one more than a u32 holds.
    EXPECT_EQ(show(layout_of(b.program, b.type(CT::Array{inner, 16383}))), "4294705152/4");
    EXPECT_EQ(show(layout_of(b.program, b.type(CT::Array{inner, 16384}))), kArrayOverflow);
    // The element's failure is the array's.
    EXPECT_EQ(show(layout_of(b.program, b.type(CT::Array{lists, 2}))), kUnavailable);
}

TEST(LayoutOf, ATypeOutsideTheTableIsABrokenInvariant) {
    ProgramBuilder b;
    // An exception and not a diagnostic: an id past the end of the table cannot come from a
    // written program, only from broken records.
    EXPECT_THROW((void)layout_of(b.program, TypeId{999}), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Structs

TEST(StructLayouts, PairAcrossDataLayoutsAndRepresentations) {
    struct Case {
        quarn_ast::Repr repr;
        TargetDataLayout layout;
        std::string expected;
    };
    // The i64 after the u8 goes to its alignment: 4 when hosted, so 4 + 8 = 12, and 8 under the
    // wide layout, so 8 + 8 = 16. Packed drops the padding and the rounding, which leaves 1 + 8 =
    // 9 under both.
    const std::vector<Case> cases = {
        {quarn_ast::Repr::Quarn, kHostedDataLayout, "size=12 align=4 offsets=0,4"},
        {quarn_ast::Repr::Quarn, kWide, "size=16 align=8 offsets=0,8"},
        {quarn_ast::Repr::C, kHostedDataLayout, "size=12 align=4 offsets=0,4"},
        {quarn_ast::Repr::C, kWide, "size=16 align=8 offsets=0,8"},
        {quarn_ast::Repr::CPacked, kHostedDataLayout, "size=9 align=1 offsets=0,1"},
        {quarn_ast::Repr::CPacked, kWide, "size=9 align=1 offsets=0,1"},
    };
    for (const auto& c : cases) {
        ProgramBuilder b(c.layout);
        const SymbolId pair = b.structure("Pair", {{"a", kU8}, {"b", kI64}}, c.repr);
        EXPECT_EQ(show(layout_struct(b.program, pair, {})), c.expected) << quarn_ast::name(c.repr);
        // The same struct through its TypeId: the size and alignment agree.
        const auto whole = layout_struct(b.program, pair, {});
        // The result is dereferenced next, so a failure has to end the test here.
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(show(layout_of(b.program, b.struct_type(pair))), show(TypeLayout{whole->size, whole->align}));
    }
}

TEST(StructLayouts, FieldOrderPaddingAndTrailingRounding) {
    ProgramBuilder b;
    const SymbolId empty = b.structure("Empty", {});
    // b moves from 1 to 2 and c lands at 4, ending at 5. d moves to 8 and ends at 12, e ends at
    // 13, and the total is rounded up to 16 for the alignment of 4.
    const SymbolId mixed = b.structure("Mixed", {{"a", kU8}, {"b", kU16}, {"c", kU8}, {"d", kI32}, {"e", kU8}});
    // A Unit field takes an offset but no room: a and b both sit at 0, and c sits at 1, the end of
    // the struct.
    const SymbolId units = b.structure("Units", {{"a", kUnit}, {"b", kU8}, {"c", kUnit}});
    // m fills 0 to 16, x sits at 16, and the empty struct at 17 adds nothing. The 17 bytes round
    // up to 20, since the alignment of 4 comes from Mixed.
    const SymbolId nested = b.structure("Nested", {{"m", named("Mixed")}, {"x", kU8}, {"e", named("Empty")}});
    EXPECT_EQ(show(layout_struct(b.program, empty, {})), "size=0 align=1 offsets=");
    EXPECT_EQ(show(layout_struct(b.program, mixed, {})), "size=16 align=4 offsets=0,2,4,8,12");
    EXPECT_EQ(show(layout_struct(b.program, units, {})), "size=1 align=1 offsets=0,0,1");
    // Mixed is not in the type table: the definition is laid out directly.
    EXPECT_EQ(show(layout_struct(b.program, nested, {})), "size=20 align=4 offsets=0,16,17");
    // Now the field's type is found in the table and laid out through its TypeId. Both routes must
    // give the same offsets.
    b.struct_type(mixed);
    EXPECT_EQ(show(layout_struct(b.program, nested, {})), "size=20 align=4 offsets=0,16,17");
}

TEST(StructLayouts, TwoFieldsOfOneStructTypeLayOutNormally) {
    ProgramBuilder b;
    const SymbolId point = b.structure("Point", {{"x", kI32}, {"y", kI32}});
    b.struct_type(point);
    // The second Point is met after the first is finished, not inside it. The guard has to take
    // only types still being laid out for recursion, or this struct would be refused.
    const SymbolId segment = b.structure("Segment", {{"from", named("Point")}, {"to", named("Point")}});
    const TypeId segment_type = b.struct_type(segment);
    EXPECT_EQ(show(layout_struct(b.program, segment, {})), "size=16 align=4 offsets=0,8");
    EXPECT_EQ(show(layout_of(b.program, segment_type)), "16/4");
    EXPECT_EQ(show(struct_field_layout(b.program, segment_type, b.field(segment, "to").id)),
              show(b.struct_type(point)) + "@8");
}

TEST(StructLayouts, ATypeThatContainsItselfByValueHasNoLayout) {
    ProgramBuilder b;
    const SymbolId node = b.structure("Node", {{"value", kI32}, {"next", named("Node")}});
    const TypeId node_type = b.struct_type(node);
    // Asked by TypeId and, on the next line, by symbol: the cycle has to be noticed from either
    // entry point.
    EXPECT_EQ(show(layout_of(b.program, node_type)), kRecursive);
    EXPECT_EQ(show(layout_struct(b.program, node, {})), kRecursive);
    // Through a second definition, and through an array.
    const SymbolId a = b.structure("A", {{"b", named("B")}});
    // The array does not break the cycle, because its elements are stored by value. A names B
    // before B is declared.
    const SymbolId bb = b.structure("B", {{"a", array(named("A"), 2)}});
    b.struct_type(a);
    b.struct_type(bb);
    EXPECT_EQ(show(layout_of(b.program, b.struct_type(a))), kRecursive);
    // Behind a pointer it is fine.
    const SymbolId list_node = b.structure("ListNode", {{"value", kI32}, {"next", ptr(named("ListNode"))}});
    // A pointer takes its size from the data layout without a visit to what it points to, so the
    // walk does not come back here: 4 bytes of value plus 4 of pointer are 8.
    b.struct_type(list_node);
    EXPECT_EQ(show(layout_struct(b.program, list_node, {})), "size=8 align=4 offsets=0,4");
}

TEST(StructLayouts, GenericInstancesBindTheirParameters) {
    ProgramBuilder b;
    const TypeId i64 = b.integer(IntegerType::I64);
    const TypeId u8 = b.integer(IntegerType::U8);
    // The first definition with parameters after the prelude's two, so its GenericDefId is 2, the
    // id used for the type parameter below. With T as i64 the value is placed at 4 and the size is
    // 12; with u8 it is placed at 1 and the size is 2.
    const SymbolId wrap = b.structure("Wrap", {{"tag", kU8}, {"value", named("T")}}, quarn_ast::Repr::Quarn, {"T"});
    EXPECT_EQ(show(layout_struct(b.program, wrap, {i64})), "size=12 align=4 offsets=0,4");
    EXPECT_EQ(show(layout_struct(b.program, wrap, {u8})), "size=2 align=1 offsets=0,1");
    // Missing arguments leave the parameter unbound: the name is then looked up as a type.
    EXPECT_EQ(show(layout_struct(b.program, wrap, {})), "E_UNKNOWN_TYPE at 1:1: unknown layout type `T`");
    // Extra arguments are ignored.
    EXPECT_EQ(show(layout_struct(b.program, wrap, {u8, i64})), "size=2 align=1 offsets=0,1");
    // A parameter bound to a type parameter has no layout.
    const TypeId param = b.type(CT::GenericParam{GenericDefId{2}, 0});
    EXPECT_EQ(show(layout_struct(b.program, wrap, {param})), kUnavailable);
}

// ---------------------------------------------------------------------------------------------
// Enums

TEST(EnumLayouts, TagThenSharedPayloadArea) {
    struct Case {
        std::string name;
        std::vector<VariantDecl> variants;
        TargetDataLayout layout;
        std::string expected;
    };
    // A tag of 4 bytes comes first, then the payload area at the next multiple of its alignment,
    // as large as the largest variant. The total is rounded to the larger alignment. A u8 payload
    // gives 4 + 1 = 5, rounded to 8. The i64 under the wide layout starts at 8 and ends at 16. For
    // "several values" u8, u32, u8 sit at 0, 4 and 8 and end at 9, rounded to 12, so the whole is
    // 16.
    const std::vector<Case> cases = {
        {"largest payload u8", {{"A", {kU8}}, {"B", {}}}, kHostedDataLayout,
         "size=8 align=4 payload_offset=4 payload_size=1 payload_align=1"},
        {"i64 payload, 8/8/8/8", {{"A", {kI64}}, {"B", {kU8}}}, kWide,
         "size=16 align=8 payload_offset=8 payload_size=8 payload_align=8"},
        {"i64 payload, hosted", {{"A", {kI64}}, {"B", {kU8}}}, kHostedDataLayout,
         "size=12 align=4 payload_offset=4 payload_size=8 payload_align=4"},
        {"no payloads", {{"A", {}}, {"B", {}}, {"C", {}}}, kHostedDataLayout,
         "size=4 align=4 payload_offset=4 payload_size=0 payload_align=1"},
        {"no variants", {}, kWide, "size=4 align=4 payload_offset=4 payload_size=0 payload_align=1"},
        // Payload values are placed like struct fields, rounded to the variant's alignment.
        {"several values", {{"A", {kU8, kU32, kU8}}, {"B", {kU16}}}, kHostedDataLayout,
         "size=16 align=4 payload_offset=4 payload_size=12 payload_align=4"},
        {"zero-sized payloads", {{"A", {kUnit, kUnit}}}, kHostedDataLayout,
         "size=4 align=4 payload_offset=4 payload_size=0 payload_align=1"},
        {"pointer payload", {{"A", {ptr(kU8)}}}, kWide,
         "size=16 align=8 payload_offset=8 payload_size=8 payload_align=8"},
    };
    for (const auto& c : cases) {
        ProgramBuilder b(c.layout);
        const SymbolId e = b.enumeration("E", c.variants);
        EXPECT_EQ(enum_layout(b.program, e), c.expected) << c.name;
        // `enum_layout` returns only text, so the layout itself is fetched again to compare its
        // size and alignment with the answer by TypeId.
        const auto whole = [&] {
            LayoutVisited visited;
            return layout_enum(b.program, e, {}, visited);
        }();
        ASSERT_TRUE(whole.has_value()) << c.name;
        EXPECT_EQ(show(layout_of(b.program, b.enum_type(e))), show(TypeLayout{whole->size, whole->align})) << c.name;
    }
}

TEST(EnumLayouts, OptionOfAPointerAndResultOfI64AndU8) {
    for (const auto& [data_layout, option, result, some, ok] :
         std::vector<std::tuple<TargetDataLayout, std::string, std::string, std::string, std::string>>{
             {kHostedDataLayout, "8/4", "size=12 align=4 payload_offset=4 payload_size=8 payload_align=4",
              "tag=1 payload_offset=4 fields=[t2@4]", "tag=0 payload_offset=4 fields=[t4@4]"},
             {kWide, "16/8", "size=16 align=8 payload_offset=8 payload_size=8 payload_align=8",
              "tag=1 payload_offset=8 fields=[t2@8]", "tag=0 payload_offset=8 fields=[t4@8]"},
         }) {
        // The order of the calls below fixes the literal ids in the expected texts: u8 is t1, the
        // pointer t2, the Option instance t3 and i64 t4.
        ProgramBuilder b(data_layout);
        const TypeId u8 = b.integer(IntegerType::U8);
        const TypeId pointer = b.type(CT::Pointer{true, u8});
        // Guards the literal "t2" in the table: if the interning order changes, the test stops
        // here and not at a confusing text mismatch.
        ASSERT_EQ(pointer, TypeId{2});
        const TypeId option_type = b.enum_type(kOption, {pointer});
        const TypeId i64 = b.integer(IntegerType::I64);
        ASSERT_EQ(i64, TypeId{4});
        const TypeId result_type = b.enum_type(kResult, {i64, u8});

        EXPECT_EQ(show(layout_of(b.program, option_type)), option);
        EXPECT_EQ(show(enum_variant_layout(b.program, option_type, b.variant(kOption, "Some").id)), some);
        // The payload offset belongs to the enum and not to the variant, so None reports the same
        // one as Some although it has no fields.
        EXPECT_EQ(show(enum_variant_layout(b.program, option_type, b.variant(kOption, "None").id)),
                  "tag=0 payload_offset=" + std::string(data_layout == kWide ? "8" : "4") + " fields=[]");

        EXPECT_EQ(enum_layout(b.program, kResult, {i64, u8}), result);
        // Err's u8 starts at the same offset as Ok's i64, since the variants share one payload
        // area.
        EXPECT_EQ(show(enum_variant_layout(b.program, result_type, b.variant(kResult, "Err").id)),
                  "tag=1 payload_offset=" + std::string(data_layout == kWide ? "8" : "4") + " fields=[t1@" +
                      (data_layout == kWide ? "8" : "4") + "]");
        EXPECT_EQ(show(enum_variant_layout(b.program, result_type, b.variant(kResult, "Ok").id)), ok);
    }
}

TEST(EnumLayouts, VariantPayloadOffsetsCountFromTheStartOfTheValue) {
    ProgramBuilder b;
    const TypeId u8 = b.integer(IntegerType::U8);
    const TypeId u32 = b.integer(IntegerType::U32);
    const TypeId u16 = b.integer(IntegerType::U16);
    // Inside the payload Mixed has its values at 0, 4 and 8. The area starts after the 4-byte tag,
    // so the reported offsets are 4, 8 and 12.
    const SymbolId e = b.enumeration("Shape", {{"Empty", {}}, {"Mixed", {kU8, kU32, kU8}}, {"Small", {kU16}}});
    const TypeId shape = b.enum_type(e);
    EXPECT_EQ(show(enum_variant_layout(b.program, shape, b.variant(e, "Mixed").id)),
              "tag=1 payload_offset=4 fields=[" + show(u8) + "@4 " + show(u32) + "@8 " + show(u8) + "@12]");
    EXPECT_EQ(show(enum_variant_layout(b.program, shape, b.variant(e, "Small").id)),
              "tag=2 payload_offset=4 fields=[" + show(u16) + "@4]");
    EXPECT_EQ(show(enum_variant_layout(b.program, shape, b.variant(e, "Empty").id)), "tag=0 payload_offset=4 fields=[]");
}

TEST(EnumLayouts, VariantQueriesRefuseWhatIsNotTheirs) {
    ProgramBuilder b;
    const TypeId i32 = b.integer(IntegerType::I32);
    const SymbolId color = b.enumeration("Color", {{"Red", {}}, {"Green", {}}});
    const SymbolId point = b.structure("Point", {{"x", kI32}});
    const TypeId color_type = b.enum_type(color);
    const TypeId option_i32 = b.enum_type(kOption, {i32});
    // The id is not looked at when the type is no enum, so any VariantId does here.
    EXPECT_EQ(show(enum_variant_layout(b.program, i32, VariantId{0})),
              "E_NOT_AN_ENUM at 1:1: variant layout requires an enum type");
    EXPECT_EQ(show(enum_variant_layout(b.program, b.struct_type(point), VariantId{0})),
              "E_NOT_AN_ENUM at 1:1: variant layout requires an enum type");
    // Option's Some is VariantId 1; asked of Color it does not belong.
    EXPECT_EQ(show(enum_variant_layout(b.program, color_type, b.variant(kOption, "Some").id)),
              "E_UNKNOWN_VARIANT at " + b.at(color) + ": variant does not belong to the enum type");
    // Red is VariantId 4, past the prelude's four variants. Ids unique in the program let the
    // query reject it instead of returning Option's first variant.
    EXPECT_EQ(show(enum_variant_layout(b.program, option_i32, b.variant(color, "Red").id)),
              "E_UNKNOWN_VARIANT at " + b.at(kOption) + ": variant does not belong to the enum type");
    // No definition has symbol 77. That is a diagnostic, while a definition of the wrong kind,
    // tested next, is an exception.
    EXPECT_EQ(show(enum_variant_layout(b.program, b.enum_type(SymbolId{77}), VariantId{0})),
              "E_UNKNOWN_TYPE at 1:1: enum definition is missing");
    // An Enum type naming a struct definition is a broken invariant.
    EXPECT_THROW((void)enum_variant_layout(b.program, b.enum_type(point), VariantId{0}), std::logic_error);
}

TEST(EnumLayouts, APayloadWithoutATableEntryCannotBeResolved) {
    ProgramBuilder b;
    // Only the pointee is interned. `const_ptr[u8]` stays out of the table, which is what makes
    // the variant query fail.
    b.integer(IntegerType::U8);
    const SymbolId e = b.enumeration("Holder", {{"Bytes", {const_ptr(kU8)}}});
    const TypeId holder = b.enum_type(e);
    // The enum lays out (a pointer is a pointer) but the payload's TypeId is not in the table.
    EXPECT_EQ(show(layout_of(b.program, holder)), "8/4");
    // A variant layout names the TypeId of each payload value, so it needs a table entry where the
    // plain size does not. The query reports the gap and does not add the entry.
    EXPECT_EQ(show(enum_variant_layout(b.program, holder, b.variant(e, "Bytes").id)),
              "E_LAYOUT_UNAVAILABLE at 1:1: cannot resolve concrete layout for `const_ptr[u8]`");
}

// ---------------------------------------------------------------------------------------------
// Field queries

TEST(FieldLayouts, FieldsOfAGenericInstance) {
    ProgramBuilder b;
    const TypeId i32 = b.integer(IntegerType::I32);
    // Hosted and with T as i32, v takes bytes 0 to 4 and p bytes 4 to 8.
    const SymbolId box = b.structure("Box", {{"v", named("T")}, {"p", ptr(named("T"))}}, quarn_ast::Repr::Quarn, {"T"});
    const TypeId box_i32 = b.struct_type(box, {i32});
    // The pointer lays out by size alone ...
    EXPECT_EQ(show(layout_of(b.program, box_i32)), "8/4");
    // ... and the bare parameter resolves through the bindings ...
    EXPECT_EQ(show(struct_field_layout(b.program, box_i32, b.field(box, "v").id)), show(i32) + "@0");
    // ... but no `ptr[i32]` was ever interned, so the pointer field has no TypeId.
    EXPECT_EQ(show(struct_field_layout(b.program, box_i32, b.field(box, "p").id)),
              "E_LAYOUT_UNAVAILABLE at 1:1: cannot resolve concrete layout for `ptr[T]` while resolving field `Box.p`");
    // Interning the pointer is all it takes for the same query to succeed: `ptr[T]` is matched
    // with T bound to i32, which finds this entry.
    const TypeId ptr_i32 = b.type(CT::Pointer{true, i32});
    EXPECT_EQ(show(struct_field_layout(b.program, box_i32, b.field(box, "p").id)), show(ptr_i32) + "@4");
}

TEST(FieldLayouts, QueriesRefuseWhatIsNotTheirs) {
    ProgramBuilder b;
    const TypeId i32 = b.integer(IntegerType::I32);
    const SymbolId point = b.structure("Point", {{"x", kI32}, {"y", kI32}});
    const SymbolId other = b.structure("Other", {{"z", kI32}});
    const TypeId point_type = b.struct_type(point);
    EXPECT_EQ(show(struct_field_layout(b.program, point_type, b.field(point, "y").id)), show(i32) + "@4");
    // z is FieldId 2, after Point's x and y, so it is not found among Point's fields. The position
    // is that of Point, the struct that was asked.
    EXPECT_EQ(show(struct_field_layout(b.program, point_type, b.field(other, "z").id)),
              "E_UNKNOWN_FIELD at " + b.at(point) + ": field does not belong to the struct type");
    EXPECT_EQ(show(struct_field_layout(b.program, i32, FieldId{0})),
              "E_NOT_A_STRUCT at 1:1: field layout requires a struct type");
    EXPECT_EQ(show(struct_field_layout(b.program, b.enum_type(kOption, {i32}), FieldId{0})),
              "E_NOT_A_STRUCT at 1:1: field layout requires a struct type");
    // A struct type can be interned without a definition; the missing one is noticed when the
    // query looks it up.
    EXPECT_EQ(show(struct_field_layout(b.program, b.struct_type(SymbolId{55}), FieldId{0})),
              "E_UNKNOWN_TYPE at 1:1: struct definition is missing");
    // The whole struct is laid out first: its failure is the field's.
    const SymbolId broken = b.structure("Broken", {{"ok", kI32}, {"bad", list(kInt)}});
    // The query is for the sound field at offset 0, and it still fails because of its neighbour.
    EXPECT_EQ(show(struct_field_layout(b.program, b.struct_type(broken), b.field(broken, "ok").id)),
              "E_LAYOUT_UNAVAILABLE at 1:1: type `list[int]` has no native object layout");
    // A Struct type naming an enum definition is a broken invariant.
    EXPECT_THROW((void)struct_field_layout(b.program, b.struct_type(kOption, {i32}), FieldId{0}), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Definitions by symbol

TEST(DefinitionLayouts, WrongOrMissingDefinitions) {
    ProgramBuilder b;
    const SymbolId point = b.structure("Point", {{"x", kI32}});
    // A symbol without a definition has no position to report, hence 1:1. A definition of the
    // wrong kind is reported at its own line, as in the checks that follow.
    EXPECT_EQ(show(layout_struct(b.program, SymbolId{40}, {})), "E_UNKNOWN_TYPE at 1:1: aggregate definition is missing");
    EXPECT_EQ(enum_layout(b.program, SymbolId{40}), "E_UNKNOWN_TYPE at 1:1: enum definition is missing");
    EXPECT_EQ(show(layout_struct(b.program, kOption, {})), "E_NOT_A_STRUCT at " + b.at(kOption) + ": type is not a struct");
    EXPECT_EQ(enum_layout(b.program, point), "E_NOT_AN_ENUM at " + b.at(point) + ": type is not an enum");
    // Through a TypeId whose definition has the other kind.
    EXPECT_EQ(show(layout_of(b.program, b.enum_type(point))),
              "E_NOT_AN_ENUM at " + b.at(point) + ": type is not an enum");
    EXPECT_EQ(show(layout_of(b.program, b.struct_type(SymbolId{40}))),
              "E_UNKNOWN_TYPE at 1:1: aggregate definition is missing");
}

TEST(DefinitionLayouts, OverflowsReportTheirPlace) {
    ProgramBuilder b;
    // 2^32 - 1 bytes at alignment 1: the largest size that fits, so anything placed after it goes
    // over.
    const TypeAnnotation almost_all = array(kU8, 4294967295u);
    // b would end at 4294967296. The failure arises in adding a field and is reported at that
    // field.
    const SymbolId s_overflow = b.structure("Big", {{"a", almost_all}, {"b", kU8}});
    // Here the step before fails: rounding 4294967295 up to a multiple of 4 for b already passes
    // 32 bits. The rounding has no position of its own, so the text says 1:1.
    const SymbolId s_rounding = b.structure("Rounded", {{"a", almost_all}, {"b", kU32}});
    // 4 + 4294967291 is 4294967295, which still fits; rounding it to a multiple of 4 does not.
    const SymbolId s_tail = b.structure("Tail", {{"a", kU32}, {"b", array(kU8, 4294967291u)}});
    // 4294967288 is a multiple of 4, so b follows without padding and the end, 4294967292, needs
    // no rounding. This is the largest size possible at alignment 4.
    const SymbolId s_fits = b.structure("Fits", {{"a", array(kU8, 4294967288u)}, {"b", kU32}});
    // The sum fails inside one variant's payload, so that variant's position is reported and not
    // the enum's.
    const SymbolId e_payload = b.enumeration("Payload", {{"Small", {}}, {"Huge", {almost_all, kU8}}});
    // The payload alone fits. Adding the 4 bytes of tag makes 4294967296, so the enum as a whole
    // is reported.
    const SymbolId e_whole = b.enumeration("Whole", {{"Huge", {array(kU8, 4294967292u)}}});
    const SymbolId e_fits = b.enumeration("EnumFits", {{"Huge", {array(kU8, 4294967288u)}}});
    // 4 + 4294967290 is 4294967294, which fits, but rounding the payload to a multiple of 4 gives
    // 2^32.
    const SymbolId e_rounding = b.enumeration("EnumRounded", {{"Huge", {kU32, array(kU8, 4294967290u)}}});

    EXPECT_EQ(show(layout_struct(b.program, s_overflow, {})),
              "E_LAYOUT_OVERFLOW at " + position(b.field(s_overflow, "b").span) + ": struct layout overflows u32");
    EXPECT_EQ(show(layout_struct(b.program, s_rounding, {})),
              "E_LAYOUT_OVERFLOW at 1:1: alignment arithmetic overflows u32");
    // The fields fit but the final rounding to the alignment does not.
    EXPECT_EQ(show(layout_struct(b.program, s_tail, {})), "E_LAYOUT_OVERFLOW at 1:1: alignment arithmetic overflows u32");
    EXPECT_EQ(show(layout_struct(b.program, s_fits, {})), "size=4294967292 align=4 offsets=0,4294967288");
    EXPECT_EQ(enum_layout(b.program, e_payload),
              "E_LAYOUT_OVERFLOW at " + position(b.variant(e_payload, "Huge").span) +
                  ": enum payload layout overflows u32");
    EXPECT_EQ(enum_layout(b.program, e_whole), "E_LAYOUT_OVERFLOW at " + b.at(e_whole) + ": enum layout overflows u32");
    EXPECT_EQ(enum_layout(b.program, e_fits), "size=4294967292 align=4 payload_offset=4 payload_size=4294967288 payload_align=1");
    // The variant's own payload rounds past 32 bits.
    EXPECT_EQ(enum_layout(b.program, e_rounding), "E_LAYOUT_OVERFLOW at 1:1: alignment arithmetic overflows u32");
}

TEST(DefinitionLayouts, ZeroAlignmentIsRefusedUnlessPacked) {
    // The second number, the pointer alignment, is zero, so structs and enums with a pointer in
    // them meet it.
    ProgramBuilder b(TargetDataLayout{4, 0, 4, 4});
    b.integer(IntegerType::U8);
    const SymbolId natural = b.structure("Natural", {{"a", kU8}, {"p", ptr(kU8)}});
    const SymbolId packed = b.structure("Packed", {{"a", kU8}, {"p", ptr(kU8)}}, quarn_ast::Repr::CPacked);
    const SymbolId e = b.enumeration("E", {{"P", {ptr(kU8)}}});
    const std::string zero = "E_LAYOUT_ALIGNMENT at 1:1: alignment cannot be zero";
    EXPECT_EQ(show(layout_struct(b.program, natural, {})), zero);
    // Packed fields are placed without regard to their own alignment, so the zero does not matter:
    // 1 + 4 = 5.
    EXPECT_EQ(show(layout_struct(b.program, packed, {})), "size=5 align=1 offsets=0,1");
    EXPECT_EQ(enum_layout(b.program, e), zero);
    // Already in the table or not, the pointer is laid out on its own: no offset is rounded to it,
    // so the zero is passed on and not refused.
    const TypeId pointer = b.type(CT::Pointer{true, b.integer(IntegerType::U8)});
    // The layout of the pointer itself is what the data layout says.
    EXPECT_EQ(show(layout_of(b.program, pointer)), "4/0");
}

// ---------------------------------------------------------------------------------------------
// Written types

TEST(WrittenLayouts, EveryAnnotationUnderTwoDataLayouts) {
    struct Case {
        TypeAnnotation annotation;
        // An empty `wide` means that the text is the same as for the hosted layout.
        std::string hosted, wide;
    };
    // The pointer to `Nowhere` shows that a pointee's name is not looked up. In the last row the
    // array passes on the failure of its element, so the message quotes `list[u8]` and not the
    // array.
    const std::vector<Case> cases = {
        {kUnit, "0/1", "0/1"},
        {quarn_ast::I8Type{}, "1/1", "1/1"},
        {kU8, "1/1", "1/1"},
        {kBool, "1/1", "1/1"},
        {quarn_ast::I16Type{}, "2/2", "2/2"},
        {kU16, "2/2", "2/2"},
        {kInt, "4/4", "4/4"},
        {kI32, "4/4", "4/4"},
        {kU32, "4/4", "4/4"},
        {quarn_ast::FloatType{}, "4/4", "4/4"},
        {quarn_ast::F32Type{}, "4/4", "4/4"},
        {kI64, "8/4", "8/8"},
        {quarn_ast::U64Type{}, "8/4", "8/8"},
        {quarn_ast::F64Type{}, "8/4", "8/8"},
        {quarn_ast::UsizeType{}, "4/4", "8/8"},
        {quarn_ast::StrType{}, "4/4", "8/8"},
        {ptr(named("Nowhere")), "4/4", "8/8"},
        {const_ptr(kU8), "4/4", "8/8"},
        {borrow(true, kI32), "4/4", "8/8"},
        {function(quarn_ast::CallConvention::Quarn, {kI32}, kUnit), "4/4", "8/8"},
        {slice(kU8), "8/4", "16/8"},
        {mut_slice(kU8), "8/4", "16/8"},
        {quarn_ast::StringViewType{}, "8/4", "16/8"},
        {closure({}, kBool), "8/4", "16/8"},
        {array(kI64, 3), "24/4", "24/8"},
        {array(array(kU16, 3), 2), "12/2", "12/2"},
        {array(kI32, 2147483648u), kArrayOverflow, kArrayOverflow},
        {quarn_ast::BytesType{}, "E_LAYOUT_UNAVAILABLE at 1:1: type `bytes` has no native object layout", ""},
        {quarn_ast::BufferType{}, "E_LAYOUT_UNAVAILABLE at 1:1: type `buffer` has no native object layout", ""},
        {list(kInt), "E_LAYOUT_UNAVAILABLE at 1:1: type `list[int]` has no native object layout", ""},
        {kInferred, "E_LAYOUT_UNAVAILABLE at 1:1: type `<inferred>` has no native object layout", ""},
        {array(list(kU8), 2), "E_LAYOUT_UNAVAILABLE at 1:1: type `list[u8]` has no native object layout", ""},
    };
    for (const auto& data_layout : {kHostedDataLayout, kWide}) {
        ProgramBuilder b(data_layout);
        for (const auto& c : cases) {
            // Falls back to the hosted text where the row leaves the wide one empty.
            const std::string& expected = data_layout == kWide && !c.wide.empty() ? c.wide : c.hosted;
            EXPECT_EQ(written_layout(b.program, c.annotation), expected) << quarn_ast::surface(c.annotation);
        }
    }
}

TEST(WrittenLayouts, NamesAndGenericInstances) {
    ProgramBuilder b;
    const TypeId i64 = b.integer(IntegerType::I64);
    const TypeId u8 = b.integer(IntegerType::U8);
    // The dot is part of the definition's name, which lets the checks below tell a full match from
    // a match by the last part.
    const SymbolId pair = b.structure("m.Pair", {{"a", kU8}, {"b", kI64}});
    const SymbolId wrap = b.structure("Wrap", {{"value", named("T")}}, quarn_ast::Repr::Quarn, {"T"});
    const SymbolId color = b.enumeration("Color", {{"Red", {}}});
    (void)wrap;
    (void)color;
    // A bound name gives the layout of its TypeId, even where a definition has the same name.
    EXPECT_EQ(written_layout(b.program, named("m.Pair"), {{"m.Pair", u8}}), "1/1");
    // No definition is called T; the binding alone gives the i64.
    EXPECT_EQ(written_layout(b.program, named("T"), {{"T", i64}}), "8/4");
    // A plain name must equal the definition's name exactly; a generic base matches by its
    // last part.
    EXPECT_EQ(written_layout(b.program, named("m.Pair")), "12/4");
    EXPECT_EQ(written_layout(b.program, named("Pair")), "E_UNKNOWN_TYPE at 1:1: unknown layout type `Pair`");
    EXPECT_EQ(written_layout(b.program, named("Color")), "4/4");
    // The prefix differs from the definition, which is called plain `Wrap`, and still the last
    // part is enough.
    EXPECT_EQ(written_layout(b.program, generic("x.Wrap", {kI64})), "8/4");
    // The argument T is resolved with the caller's bindings, to u8, before Wrap binds its own T.
    // The equal names do not clash.
    EXPECT_EQ(written_layout(b.program, generic("Wrap", {named("T")}), {{"T", u8}}), "1/1");
    EXPECT_EQ(written_layout(b.program, generic("Option", {kU8})), "8/4");
    EXPECT_EQ(written_layout(b.program, generic("Missing", {kU8})), "E_UNKNOWN_TYPE at 1:1: unknown layout type `Missing`");
    // Arguments must already be in the table.
    EXPECT_EQ(written_layout(b.program, generic("Wrap", {kU16})),
              "E_LAYOUT_UNAVAILABLE at 1:1: cannot resolve concrete layout for `u16`");
    // Through an interned instance and directly from the definition the answer is the same.
    const std::string direct = written_layout(b.program, generic("Result", {kI64, kU8}));
    // From here on the instance is in the table, so the same question takes the route through its
    // TypeId.
    b.enum_type(kResult, {i64, u8});
    EXPECT_EQ(written_layout(b.program, generic("Result", {kI64, kU8})), direct);
    // 4 bytes of tag and 8 of i64 payload; the u8 of Err shares that area and adds nothing.
    EXPECT_EQ(direct, "12/4");
    (void)pair;
}

TEST(ResolvedAnnotation, BindingsFirstThenTheFirstMatchingEntry) {
    ProgramBuilder b;
    // Interned beside i32 so that `int` and `i32` have two candidates of equal size, and the
    // result shows they are told apart.
    const TypeId legacy_int = b.integer(IntegerType::LegacyInt);
    const TypeId i32 = b.integer(IntegerType::I32);
    const TypeId ptr_i32 = b.type(CT::Pointer{true, i32});
    const SymbolId point = b.structure("geo.Point", {{"x", kI32}});
    const TypeId point_type = b.struct_type(point);
    EXPECT_EQ(show(resolved_annotation(b.program, kInt, {})), show(legacy_int));
    EXPECT_EQ(show(resolved_annotation(b.program, kI32, {})), show(i32));
    EXPECT_EQ(show(resolved_annotation(b.program, ptr(kI32), {})), show(ptr_i32));
    // Found by the last part of `geo.Point`. This lookup is looser than a layout by plain name,
    // which wants the full name.
    EXPECT_EQ(show(resolved_annotation(b.program, named("Point"), {})), show(point_type));
    // A bound name gives its binding whether or not anything matches.
    EXPECT_EQ(show(resolved_annotation(b.program, named("T"), {{"T", TypeId{77}}})), "t77");
    EXPECT_EQ(show(resolved_annotation(b.program, ptr(named("T")), {{"T", i32}})), show(ptr_i32));
    EXPECT_EQ(show(resolved_annotation(b.program, const_ptr(kI32), {})),
              "E_LAYOUT_UNAVAILABLE at 1:1: cannot resolve concrete layout for `const_ptr[i32]`");
    EXPECT_EQ(show(resolved_annotation(b.program, kInferred, {})),
              "E_LAYOUT_UNAVAILABLE at 1:1: cannot resolve concrete layout for `<inferred>`");
    // Unit, int, i32, the pointer and Point: the lookups above, failed ones included, added
    // nothing to the table.
    EXPECT_EQ(b.program.types.size(), 5u);
}

TEST(AnnotationMatches, StructuralWithNominalTypesByDefinitionName) {
    ProgramBuilder b;
    const TypeId i32 = b.integer(IntegerType::I32);
    const TypeId legacy_int = b.integer(IntegerType::LegacyInt);
    const TypeId u8 = b.integer(IntegerType::U8);
    const SymbolId point = b.structure("a.b.Point", {{"x", kI32}});
    const SymbolId wrap = b.structure("Wrap", {{"value", named("T")}}, quarn_ast::Repr::Quarn, {"T"});
    // GenericDefId 2 is Wrap's own, since the prelude took 0 and 1 and Point has no parameters.
    const TypeId param = b.type(CT::GenericParam{GenericDefId{2}, 0});
    const TypeId point_type = b.struct_type(point);
    const TypeId c_fn = b.type(CT::Function{quarn_ast::CallConvention::C, {i32}, u8});
    using quarn_ast::CallConvention;
    struct Case {
        TypeAnnotation annotation;
        CanonicalType type;
        LayoutBindings bindings;
        bool expected;
    };
    // Names are compared by their last part with the definition's name, so `x.Point` and `b.Point`
    // both match `a.b.Point`, and so does an Enum type that carries Point's symbol, as the kind is
    // not compared. A plain name matches only without type arguments, while a generic form must
    // agree in their number and in each one.
    const std::vector<Case> cases = {
        {kUnit, CT::Unit{}, {}, true},
        {kInt, CT::Integer{IntegerType::LegacyInt}, {}, true},
        {kInt, CT::Integer{IntegerType::I32}, {}, false},
        {kI32, CT::Integer{IntegerType::LegacyInt}, {}, false},
        {quarn_ast::UsizeType{}, CT::Integer{IntegerType::Usize}, {}, true},
        {quarn_ast::FloatType{}, CT::F32{}, {}, false},
        {quarn_ast::StrType{}, CT::LegacyStr{}, {}, true},
        {quarn_ast::StrType{}, CT::StringView{}, {}, false},
        {quarn_ast::StringViewType{}, CT::StringView{}, {}, true},
        {quarn_ast::BytesType{}, CT::LegacyBytes{}, {}, true},
        {quarn_ast::BufferType{}, CT::LegacyBuffer{}, {}, true},
        {list(kInt), CT::LegacyList{legacy_int}, {}, true},
        {list(kI32), CT::LegacyList{legacy_int}, {}, false},
        {ptr(kI32), CT::Pointer{true, i32}, {}, true},
        {ptr(kI32), CT::Pointer{false, i32}, {}, false},
        {const_ptr(kI32), CT::Pointer{false, i32}, {}, true},
        {slice(kU8), CT::Slice{false, u8}, {}, true},
        {slice(kU8), CT::Slice{true, u8}, {}, false},
        {mut_slice(kU8), CT::Slice{true, u8}, {}, true},
        {borrow(true, kU8), CT::Borrow{true, u8}, {}, true},
        {borrow(false, kU8), CT::Borrow{true, u8}, {}, false},
        {array(kU8, 4), CT::Array{u8, 4}, {}, true},
        {array(kU8, 4), CT::Array{u8, 5}, {}, false},
        {named("Point"), CT::Struct{point, {}}, {}, true},
        {named("x.Point"), CT::Struct{point, {}}, {}, true},
        {named("b.Point"), CT::Enum{point, {}}, {}, true},
        {named("Poin"), CT::Struct{point, {}}, {}, false},
        {named("Point"), CT::Struct{point, {i32}}, {}, false},
        {named("T"), CT::GenericParam{GenericDefId{2}, 0}, {{"T", param}}, true},
        {named("T"), CT::GenericParam{GenericDefId{2}, 0}, {}, false},
        {named("T"), CT::Integer{IntegerType::I32}, {{"T", u8}}, false},
        // A bound name whose binding differs still matches a definition of that name.
        {named("Point"), CT::Struct{point, {}}, {{"Point", u8}}, true},
        {generic("Wrap", {kI32}), CT::Struct{wrap, {i32}}, {}, true},
        {generic("Wrap", {named("T")}), CT::Struct{wrap, {i32}}, {{"T", i32}}, true},
        {generic("Wrap", {kI32}), CT::Struct{wrap, {u8}}, {}, false},
        {generic("Wrap", {kI32, kI32}), CT::Struct{wrap, {i32}}, {}, false},
        {generic("Wrap", {}), CT::Struct{wrap, {}}, {}, true},
        {generic("Wrap", {kI32}), CT::Integer{IntegerType::I32}, {}, false},
        {generic("Point", {}), CT::Struct{point, {}}, {}, true},
        {generic("Option", {named("Point")}), CT::Enum{kOption, {point_type}}, {}, true},
        {function(CallConvention::C, {kI32}, kU8), CT::Function{CallConvention::C, {i32}, u8}, {}, true},
        {function(CallConvention::Quarn, {kI32}, kU8), CT::Function{CallConvention::C, {i32}, u8}, {}, false},
        {function(CallConvention::C, {}, kU8), CT::Function{CallConvention::C, {i32}, u8}, {}, false},
        {function(CallConvention::C, {kI32}, kI32), CT::Function{CallConvention::C, {i32}, u8}, {}, false},
        {closure({kI32}, kU8), CT::ClosureShape{{i32}, u8}, {}, true},
        {closure({kI32}, kU8), CT::Function{CallConvention::Quarn, {i32}, u8}, {}, false},
        {ptr(function(CallConvention::C, {kI32}, kU8)), CT::Pointer{true, c_fn}, {}, true},
        {kInferred, CT::Unit{}, {}, false},
        {kInferred, CT::Integer{IntegerType::I32}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotation_matches(b.program, c.annotation, c.type, c.bindings), c.expected)
            << quarn_ast::surface(c.annotation) << " vs " << debug_text(c.type);
    }
}

TEST(AnnotationMatches, AnnotationsPastTheNestingBoundMatchNothing) {
    ProgramBuilder b;
    TypeId inner = b.integer(IntegerType::U8);
    TypeAnnotation written = kU8;
    // Type and annotation grow together, level by level, so they describe the same thing. Only the
    // depth, 600 against a bound of 512, can make them differ.
    for (int i = 0; i < 600; ++i) {
        inner = b.type(CT::Pointer{true, inner});
        written = ptr(std::move(written));
    }
    EXPECT_FALSE(annotation_matches(b.program, written, b.program.type(inner), {}));
    // The depth shows up as a failed lookup, not as the depth diagnostic that layouts give.
    const auto resolved = resolved_annotation(b.program, written, {});
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().code, "E_LAYOUT_UNAVAILABLE");
    // Only the beginning is compared, because the message goes on for hundreds of levels.
    EXPECT_TRUE(resolved.error().message.starts_with("cannot resolve concrete layout for `ptr[ptr[ptr["));
    // Within the bound the same shape matches.
    TypeId shallow = b.integer(IntegerType::U8);
    TypeAnnotation shallow_written = kU8;
    for (int i = 0; i < 100; ++i) {
        // These pointers are in the table already from the loop above, so this walks back up the
        // same entries.
        shallow = b.type(CT::Pointer{true, shallow});
        shallow_written = ptr(std::move(shallow_written));
    }
    EXPECT_TRUE(annotation_matches(b.program, shallow_written, b.program.type(shallow), {}));
}

// ---------------------------------------------------------------------------------------------
// The nesting bound and repeated types

// S0 { a: u8 }, S1 { a: S0 }, ... S<count-1>; interned when `interned`.
std::vector<SymbolId> chain(ProgramBuilder& b, std::string prefix, int count, TypeAnnotation first, bool interned) {
    std::vector<SymbolId> symbols;
    // Holds the type for the next struct's field: `first` for number 0, afterwards the name of the
    // struct just made.
    TypeAnnotation field = std::move(first);
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        symbols.push_back(b.structure(name, {{"a", field}}));
        // Chooses the route under test: interned structs are met by TypeId, the others are laid
        // out from their definitions.
        if (interned) b.struct_type(symbols.back());
        field = named(name);
    }
    return symbols;
}

TEST(LayoutDepth, AChainOf600StructsEndsInADiagnostic) {
    // Both routes have to count levels alike, so the bound must fall at the same struct with and
    // without table entries.
    for (const bool interned : {true, false}) {
        ProgramBuilder b;
        const auto symbols = chain(b, "S", 600, kU8, interned);
        EXPECT_EQ(show(layout_struct(b.program, symbols.back(), {})), kTooDeep) << interned;
        if (interned) {
            EXPECT_EQ(show(layout_of(b.program, b.struct_type(symbols.back()))), kTooDeep);
        }
        // The bound is 512 levels below the query: S511 holds u8 at level 512, S512 at 513.
        EXPECT_EQ(show(layout_struct(b.program, symbols[511], {})), "size=1 align=1 offsets=0") << interned;
        // One struct more than the last that fits, which pins the bound exactly.
        EXPECT_EQ(show(layout_struct(b.program, symbols[512], {})), kTooDeep) << interned;
    }
}

TEST(LayoutDepth, DeepArraysAndSelfGrowingGenericsEndInADiagnostic) {
    ProgramBuilder b;
    TypeId element = b.integer(IntegerType::U8);
    // Arrays of length 1 keep the size at one byte throughout, so overflow cannot end the walk
    // before the depth does.
    for (int i = 0; i < 600; ++i) element = b.type(CT::Array{element, 1});
    EXPECT_EQ(show(layout_of(b.program, element)), kTooDeep);

    TypeAnnotation written = kU8;
    for (int i = 0; i < 600; ++i) written = array(std::move(written), 1);
    EXPECT_EQ(written_layout(b.program, written), kTooDeep);

    // G[T] { g: G[T] } laid out for an argument whose instance was never interned: the direct
    // path has no TypeId to put into the visited set, so only the bound stops it.
    const TypeId i32 = b.integer(IntegerType::I32);
    // The field repeats the type with the same argument. Each level is a new visit to the same
    // instance, and it has no end of its own.
    const SymbolId g = b.structure("G", {{"g", generic("G", {named("T")})}}, quarn_ast::Repr::Quarn, {"T"});
    EXPECT_EQ(show(layout_struct(b.program, g, {i32})), kTooDeep);
    // Interned, the same instance is caught by the visited set.
    b.struct_type(g, {i32});
    // With a table entry the repeat is recognised one level down, so the answer changes from too
    // deep to recursive.
    EXPECT_EQ(show(layout_struct(b.program, g, {i32})), kRecursive);
}

TEST(LayoutDepth, TypesReachedAlongManyPathsAreLaidOutOnce) {
    // D0 { a: u8 }, Dk { a: D(k-1), b: D(k-1) }: 2^k paths to D0. Every size doubles.
    for (const bool interned : {true, false}) {
        ProgramBuilder b;
        TypeAnnotation previous = kU8;
        std::vector<SymbolId> symbols;
        // With 80 structs a walk that laid out each occurrence again would need about 2^79 visits.
        // That the test finishes at all is part of what it checks.
        for (int i = 0; i < 80; ++i) {
            const std::string name = "D" + std::to_string(i);
            if (i == 0) symbols.push_back(b.structure(name, {{"a", kU8}}));
            else symbols.push_back(b.structure(name, {{"a", previous}, {"b", previous}}));
            if (interned) b.struct_type(symbols.back());
            previous = named(name);
        }
        // D20 is 2^20 = 1048576 bytes, two halves of 524288.
        EXPECT_EQ(show(layout_struct(b.program, symbols[20], {})), "size=1048576 align=1 offsets=0,524288");
        // D31 is 2^31 bytes, so D32 is the first to fail: its b starts at 2147483648 and would end
        // at 2^32. The position stays that of D32's field although D79 was asked.
        EXPECT_EQ(show(layout_struct(b.program, symbols[79], {})),
                  "E_LAYOUT_OVERFLOW at " + position(b.field(symbols[32], "b").span) + ": struct layout overflows u32");
    }
    // Zero-sized all the way: 2^100 paths, one answer.
    ProgramBuilder b;
    const SymbolId empty = b.structure("Z0", {});
    b.struct_type(empty);
    SymbolId last = empty;
    for (int i = 1; i < 100; ++i) {
        const std::string previous = "Z" + std::to_string(i - 1);
        // One field uses the plain name and the other the generic form with no arguments. Both
        // must lead to the same struct and share its result.
        last = b.structure("Z" + std::to_string(i), {{"a", named(previous)}, {"b", generic(previous, {})}});
        b.struct_type(last);
    }
    // Size zero leaves overflow out of play, so only the reuse of finished layouts keeps this walk
    // short.
    EXPECT_EQ(show(layout_struct(b.program, last, {})), "size=0 align=1 offsets=0,0");
}

TEST(LayoutDepth, ALayoutReusedDeeperStillRespectsTheBound) {
    // C299 is 300 levels deep. Top lays it out first at level 1, then meets it again below the
    // 300 levels of W: a fresh walk would pass the bound there, and so does the reuse.
    ProgramBuilder b;
    // C0 holds the u8 one level down, so C299 holds it 300 levels down, well inside the bound when
    // asked alone.
    const auto c = chain(b, "C", 300, kU8, true);
    // W0 holds C299, so from W299 that struct is met at level 301 and its u8 at level 600, past
    // the bound.
    const auto w = chain(b, "W", 300, named("C299"), true);
    const SymbolId top = b.structure("Top", {{"a", named("C299")}, {"b", named("W299")}});
    // The same two fields the other way round: the answer must not depend on which of them is laid
    // out first.
    const SymbolId reversed = b.structure("Reversed", {{"b", named("W299")}, {"a", named("C299")}});
    EXPECT_EQ(show(layout_struct(b.program, c.back(), {})), "size=1 align=1 offsets=0");
    EXPECT_EQ(show(layout_struct(b.program, top, {})), kTooDeep);
    EXPECT_EQ(show(layout_struct(b.program, reversed, {})), kTooDeep);
    // W<k> reaches the u8 at level k + 301.
    EXPECT_EQ(show(layout_struct(b.program, w[100], {})), "size=1 align=1 offsets=0");
    // 211 + 301 is 512, the last level allowed; the next struct, at 513, is refused.
    EXPECT_EQ(show(layout_struct(b.program, w[211], {})), "size=1 align=1 offsets=0");
    EXPECT_EQ(show(layout_struct(b.program, w[212], {})), kTooDeep);

    // A caller that keeps one guard across queries gets the same answers.
    LayoutVisited visited;
    EXPECT_EQ(show(layout_aggregate(b.program, c.back(), {}, visited)), "size=1 align=1 offsets=0");
    // The guard may know C299 from the query before. It must still count the levels below the
    // place where it is met, or Top would wrongly get a layout.
    EXPECT_EQ(show(layout_aggregate(b.program, top, {}, visited)), kTooDeep);
    LayoutVisited again;
    EXPECT_EQ(show(layout_aggregate(b.program, w[211], {}, again)), "size=1 align=1 offsets=0");
    // Asked twice in a row: types finished by the first query must not count as still open, which
    // would read as recursion.
    EXPECT_EQ(show(layout_aggregate(b.program, w[211], {}, again)), "size=1 align=1 offsets=0");
    EXPECT_EQ(show(layout_aggregate(b.program, w[212], {}, again)), kTooDeep);
    // Follows a failed query on the same guard. A walk that breaks off has to leave no type marked
    // as open, or this one would be refused.
    EXPECT_EQ(show(layout_aggregate(b.program, w[100], {}, again)), "size=1 align=1 offsets=0");
}

// ---------------------------------------------------------------------------------------------
// Views over the analyser's state

TEST(LayoutViews, TheAnalysersStateInProgress) {
    Analyzer analyzer(Profile::X86_64Linux, kWide);
    // Comes before any other definition so that Option has symbol 0, which the enum type below
    // relies on.
    analyzer.install_prelude();
    const TypeId i64 = analyzer.interner.intern(CT::Integer{IntegerType::I64});
    const TypeId u8 = analyzer.interner.intern(CT::Integer{IntegerType::U8});
    TypeDef pair;
    pair.symbol = analyzer.next_symbol_id();
    pair.name = "Pair";
    // The ids are drawn left to right inside the braces, so a is FieldId 0 and b is FieldId 1. The
    // prelude's enums use none, and the field queries below rest on that.
    pair.kind = StructDefKind{quarn_ast::Repr::Quarn,
                              {FieldDef{analyzer.next_field_id(), "a", kU8, Span{2, 5}},
                               FieldDef{analyzer.next_field_id(), "b", ptr(named("T")), Span{3, 5}}}};
    pair.generic_params = {"T"};
    pair.generic = analyzer.next_generic_id();
    pair.span = Span{1, 1};
    // Stores a copy; the local `pair` stays usable for its symbol.
    analyzer.type_defs.push_back(pair);
    const TypeId pair_i64 = analyzer.interner.intern(CT::Struct{pair.symbol, {i64}});
    const TypeId option_u8 = analyzer.interner.intern(CT::Enum{SymbolId{0}, {u8}});

    const LayoutView view = layout_view(analyzer);
    // A view of the analyser carries its interner as the index for type lookups, where a view of a
    // checked program has none.
    EXPECT_EQ(view.index, &analyzer.interner);
    // The second field is a pointer, so T matters not for the size: u8 at 0, 8 bytes of pointer at
    // 8.
    EXPECT_EQ(show(layout_struct(view, pair.symbol, {i64})), "size=16 align=8 offsets=0,8");
    EXPECT_EQ(show(layout_of(view, option_u8)), "8/4");
    EXPECT_EQ(show(struct_field_layout(view, pair_i64, FieldId{1})),
              "E_LAYOUT_UNAVAILABLE at 1:1: cannot resolve concrete layout for `ptr[T]` while resolving field `Pair.b`");

    // The view borrows: after the table grows, a new view sees the new entry.
    const TypeId ptr_i64 = analyzer.interner.intern(CT::Pointer{true, i64});
    // Taken again because interning may have moved the table that the first view points into.
    const LayoutView grown = layout_view(analyzer);
    EXPECT_EQ(show(struct_field_layout(grown, pair_i64, FieldId{1})), show(ptr_i64) + "@8");

    // The interner's index and a plain scan give the same answers.
    LayoutView scanned = grown;
    // Without an index the lookup falls back to a scan of the table.
    scanned.index = nullptr;
    // Goes over every entry, so types without a layout are compared as well, by their failure
    // text.
    for (std::uint32_t i = 0; i < analyzer.interner.size(); ++i) {
        EXPECT_EQ(show(layout_of(grown, TypeId{i})), show(layout_of(scanned, TypeId{i}))) << i;
        // Each entry is searched by its own value, which checks the index against the scan for
        // each type in the table.
        EXPECT_EQ(grown.find_type(analyzer.interner[TypeId{i}]), scanned.find_type(analyzer.interner[TypeId{i}]));
    }
    // One guard per view, so the second layout cannot profit from what the first has stored.
    LayoutVisited a;
    LayoutVisited b;
    EXPECT_EQ(show(layout_annotation(grown, generic("Option", {kU8}), {}, a)),
              show(layout_annotation(scanned, generic("Option", {kU8}), {}, b)));
}

TEST(LayoutViews, AViewOfACheckedProgram) {
    ProgramBuilder b(kWide);
    const TypeId u8 = b.integer(IntegerType::U8);
    const LayoutView view = layout_view(b.program);
    // The same address, not just equal content: the view copies nothing, so the program must
    // outlive it and its table must not grow while it is in use.
    EXPECT_EQ(view.types.data(), b.program.types.data());
    EXPECT_EQ(view.types.size(), b.program.types.size());
    EXPECT_EQ(view.type_defs.size(), 2u);
    EXPECT_EQ(view.layout, kWide);
    EXPECT_EQ(view.index, nullptr);
    EXPECT_EQ(view.find_type_def(kResult)->name, "Result");
    EXPECT_EQ(view.find_type_def(SymbolId{9}), nullptr);
    EXPECT_EQ(view.find_type(CT::Integer{IntegerType::U8}), u8);
    // A type that is not in the table gives an empty result and is not added.
    EXPECT_FALSE(view.find_type(CT::Bool{}).has_value());
    // Unit and u8 are t0 and t1, so t2 is the first id past the end.
    EXPECT_THROW((void)view.type(TypeId{2}), std::out_of_range);
}

}  // namespace
}  // namespace quarn_hir
