// The checked-program record: debug texts, the "HIR v12" dump, deep copies and the interface
// fingerprint.
#include <gtest/gtest.h>

#include <string>

#include "quarn_hir/analysis/program.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Span;
using CT = CanonicalType;

// The prelude definitions as the analyser installs them.
TypeDef prelude_enum(std::uint32_t symbol, std::string name, std::vector<std::string> params,
                     std::vector<std::pair<std::string, std::vector<std::string>>> variants, std::uint32_t first_variant) {
    // The variants collect in this local and move into `def.kind` at the end. Assigning an `Enum`
    // there is also what makes the definition an enum rather than a struct.
    TypeDefKind::Enum kind;
    std::uint32_t discriminant = 0;
    // `variants` is a by-value parameter, so binding its elements by reference touches only this
    // function's own copy.
    for (auto& [variant_name, payload] : variants) {
        VariantDef v;
        // Variant ids run on across enums while discriminants restart at 0 in each one. With
        // `first_variant` 2, the variants of `Result` get ids 2 and 3 but discriminants 0 and 1.
        v.id = VariantId{first_variant + discriminant};
        v.name = variant_name;
        // A payload type is stored as a plain name, so `T` stays an unresolved reference to the
        // generic parameter and prints as `Named("T")`.
        for (auto& p : payload) v.payload.emplace_back(quarn_ast::NamedType{p});
        // The increment has to follow the id computed above, because both read the same counter.
        v.discriminant = discriminant++;
        v.span = Span{1, 1};
        kind.variants.push_back(std::move(v));
    }
    TypeDef def;
    def.symbol = SymbolId{symbol};
    // One number serves as both symbol and generic id. That fits only while the generic
    // definitions are the first symbols handed out; in the fuller record below, the generic
    // function has symbol 3 but generic id 2.
    def.generic = GenericDefId{symbol};
    def.name = std::move(name);
    def.is_public = true;
    def.generic_params = std::move(params);
    def.kind = std::move(kind);
    def.span = Span{1, 1};
    return def;
}

// The smallest record with a prelude. The order of the two definitions and their ids feed the
// fixed fingerprint tested below, so changing either changes that constant.
HirProgram prelude_program() {
    HirProgram program;
    // Unit occupies type index 0, so the types a caller appends start at 1.
    program.types.emplace_back(CT::Unit{});
    program.type_defs.push_back(prelude_enum(0, "Option", {"T"}, {{"None", {}}, {"Some", {"T"}}}, 0));
    // The last argument is 2 because `None` and `Some` already hold variant ids 0 and 1.
    program.type_defs.push_back(prelude_enum(1, "Result", {"T", "E"}, {{"Ok", {"T"}}, {"Err", {"E"}}}, 2));
    return program;
}

// A record with an entry in every section, the capability entries and the set inserted out of
// order.
HirProgram full_program() {
    // The prelude uses symbols 0 and 1 and generic ids 0 and 1, so the entries added here continue
    // with symbols 2 to 5 and generic id 2. Later tests address these entries by position, for
    // example `type_defs[2]` or `functions[1]`, so a new entry belongs at the end of its list.
    HirProgram program = prelude_program();
    program.module = 0;
    program.profile = Profile::I686None;
    program.layout = TargetDataLayout{4, 4, 4, 4};
    // These two land at t1 and t2. The pointer names its pointee by index 1, so swapping the lines
    // would make it point at itself.
    program.types.emplace_back(CT::Integer{IntegerType::I32});
    program.types.emplace_back(CT::Pointer{true, TypeId{1}});

    // `is_public` and `generic` keep their defaults here, which dump as `public=false` and
    // `generic=None`. The fingerprint test relies on this definition being private when it renames
    // it.
    TypeDef point;
    point.symbol = SymbolId{2};
    point.name = "__quarn_m0_Point";
    point.kind = TypeDefKind::Struct{quarn_ast::Repr::C, {FieldDef{FieldId{0}, "x", quarn_ast::I32Type{}, Span{2, 5}}}};
    point.span = Span{1, 1};
    program.type_defs.push_back(point);

    // The one public function of the record, so its signature and its result origins are the ones
    // that count towards the fingerprint.
    FunctionDef id_fn;
    id_fn.symbol = SymbolId{3};
    id_fn.generic = GenericDefId{2};
    id_fn.name = "identity";
    id_fn.is_public = true;
    id_fn.generic_params = {"T"};
    id_fn.params = {quarn_ast::NamedType{"T"}};
    id_fn.result = quarn_ast::NamedType{"T"};
    id_fn.span = Span{4, 1};
    program.functions.push_back(id_fn);
    // A private function without a generic id, parameters or a result type. What is left unset
    // shows the defaults in the debug text, such as `result: Unit` and `kind: Normal`.
    FunctionDef handler;
    handler.symbol = SymbolId{4};
    handler.name = "handler";
    handler.convention = quarn_ast::CallConvention::C;
    handler.span = Span{7, 1};
    program.functions.push_back(handler);

    GlobalDef limit;
    limit.symbol = SymbolId{5};
    limit.name = "LIMIT";
    limit.is_public = true;
    limit.constant = true;
    limit.annotation = quarn_ast::IntType{};
    // The literal carries its own position, 9:15, apart from the 9:1 of the global, so a debug
    // text that mixed up the two spans would be noticed.
    limit.initializer = quarn_ast::Expr(quarn_ast::IntLitExpr{10, Span{9, 15}});
    limit.span = Span{9, 1};
    program.globals.push_back(limit);

    // The longer argument list goes in first. The set orders a list before its own extensions, so
    // `[TypeId(1)]` is dumped ahead of `[TypeId(1), TypeId(2)]`.
    program.specializations.insert(SpecializationKey{GenericDefId{2}, {TypeId{1}, TypeId{2}}});
    program.specializations.insert(SpecializationKey{GenericDefId{2}, {TypeId{1}}});
    // The key is a generic id and a parameter index, so this entry belongs to `E` of `Result` and
    // the next two lines to `T`. Index 1 is filled before index 0, and `Copy` is named before
    // `Equality`; the dump lists both pairs the other way round.
    program.capabilities[{GenericDefId{1}, 1}] = {BuiltinCapability::Copy, BuiltinCapability::Equality};
    program.capabilities[{GenericDefId{1}, 0}].insert(BuiltinCapability::Ordering);
    program.capabilities[{GenericDefId{1}, 0}].insert(BuiltinCapability::Numeric);
    program.closure_count = 2;
    // This expression has an allocator origin and no borrow origin, and the next one the reverse,
    // so the dump shows both the `Some` and the `None` form in each column.
    program.expressions.push_back(HirExpression{Span{5, 12}, TypeId{1}, ValueCategory::LValue,
                                                OwnershipAction::Move, AllocatorOriginId{0}, std::nullopt});
    program.expressions.push_back(HirExpression{Span{6, 3}, TypeId{2}, ValueCategory::RValue,
                                                OwnershipAction::BorrowMut, std::nullopt, BorrowOriginId{1}});
    // An origin's position in its list is its id: the `Parameter` entry is a1 and the `Lexical`
    // one a2. The maps below refer to them by that position.
    program.allocator_origins = {AllocatorOrigin::StaticSystem{}, AllocatorOrigin::Parameter{SymbolId{3}, 0},
                                 AllocatorOrigin::Lexical{SymbolId{3}, Span{4, 9}}};
    program.borrow_origins = {BorrowOrigin::Static{}, BorrowOrigin::Parameter{SymbolId{3}, 1}};
    // Symbol 4 is inserted before symbol 3 to show that the dump follows the key order of the map.
    program.function_allocator_origins[SymbolId{4}] = AllocatorOriginId{2};
    program.function_allocator_origins[SymbolId{3}] = AllocatorOriginId{1};
    program.function_borrow_origins[SymbolId{3}] = BorrowOriginId{1};
    program.cleanup_edges.push_back(CleanupEdge{Span{5, 5}, Span{6, 9}, CleanupExit::PropagateError, 2});
    // The dump has no line for this entry. It appears only in the debug text, which the
    // `RecordDebug` test reads.
    program.addresses[Span{8, 3}] = ResolvedAddress::Interrupt{SymbolId{4}, 32, quarn_ast::InterruptClass::ErrorCode};
    // A small value makes the zero padding visible: 255 is written as sixteen digits,
    // `00000000000000ff`.
    program.interface_hash = 255;
    return program;
}

// Types, definitions, functions and expressions appear in the order they were added, while
// specializations, capabilities and function origins appear sorted. All allocator origins of
// functions come before the first borrow origin, so s3 is listed twice with s4 between.
TEST(HirProgramDump, EverySectionInTemplateOrder) {
    EXPECT_EQ(full_program().dump(),
              "HIR v12\n"
              "module m0 profile I686None\n"
              "layout pointer=4/4 usize=4/4\n"
              "type t0 = Unit\n"
              "type t1 = Integer(I32)\n"
              "type t2 = Pointer { mutable: true, pointee: TypeId(1) }\n"
              "def s0 Option generic=Some(GenericDefId(0)) public=true\n"
              "def s1 Result generic=Some(GenericDefId(1)) public=true\n"
              "def s2 __quarn_m0_Point generic=None public=false\n"
              "fn s3 identity convention=Quarn generic=Some(GenericDefId(2))\n"
              "fn s4 handler convention=C generic=None\n"
              "global s5 LIMIT public=true mutable=false constant=true\n"
              "specialize g2 [TypeId(1)]\n"
              "specialize g2 [TypeId(1), TypeId(2)]\n"
              "capabilities g1.0 {Numeric, Ordering}\n"
              "capabilities g1.1 {Equality, Copy}\n"
              "closures 2\n"
              "expr 5:12 t1 LValue Move alloc=Some(AllocatorOriginId(0)) borrow=None\n"
              "expr 6:3 t2 RValue BorrowMut alloc=None borrow=Some(BorrowOriginId(1))\n"
              "allocator-origin a0 = StaticSystem\n"
              "allocator-origin a1 = Parameter { function: SymbolId(3), index: 0 }\n"
              "allocator-origin a2 = Lexical { function: SymbolId(3), span: Span { line: 4, col: 9 } }\n"
              "borrow-origin b0 = Static\n"
              "borrow-origin b1 = Parameter { function: SymbolId(3), index: 1 }\n"
              "fn-origin s3 allocator=a1\n"
              "fn-origin s4 allocator=a2\n"
              "fn-origin s3 borrow=b1\n"
              "cleanup 5:5 -> 6:9 PropagateError depth=2\n"
              "interface 00000000000000ff\n");
}

// Five lines remain for a record without entries. The closure count is one of them: it is a number
// rather than a list, so it is written even when it is 0.
TEST(HirProgramDump, EmptySectionsWriteNothing) {
    HirProgram program;
    program.profile = Profile::X86_64Linux;
    program.layout = TargetDataLayout{8, 8, 8, 8};
    // The leading zero of this value has to survive, which a hexadecimal print without padding
    // would drop.
    program.interface_hash = 0x0123456789abcdefULL;
    EXPECT_EQ(program.dump(),
              "HIR v12\n"
              "module m0 profile X86_64Linux\n"
              "layout pointer=8/8 usize=8/8\n"
              "closures 0\n"
              "interface 0123456789abcdef\n");
    // The same record is dumped again with a module number other than 0 and with a zero hash,
    // which still takes all sixteen digits.
    program.module = 7;
    program.interface_hash = 0;
    EXPECT_EQ(program.dump(),
              "HIR v12\n"
              "module m7 profile X86_64Linux\n"
              "layout pointer=8/8 usize=8/8\n"
              "closures 0\n"
              "interface 0000000000000000\n");
}

TEST(HirProgramDump, DeepCopyDumpsIdentically) {
    const HirProgram original = full_program();
    HirProgram copy = original;
    EXPECT_EQ(copy.dump(), original.dump());
    // The debug text covers more than the dump, for example global initialisers and resolved
    // addresses, so comparing both catches a member that the dump would not show.
    EXPECT_EQ(debug_text(copy), debug_text(original));
    // The copy owns its members: changing it leaves the original alone.
    copy.globals[0].initializer = quarn_ast::Expr(quarn_ast::IntLitExpr{11, Span{9, 15}});
    copy.types.emplace_back(CT::Bool{});
    EXPECT_NE(debug_text(copy), debug_text(original));
    // The original still holds literal 10 after the copy was given 11. If the two shared the
    // expression node, this text would have changed as well.
    EXPECT_EQ(debug_text(original.globals[0].initializer), "Some(IntLit(10, Span { line: 9, col: 15 }))");
}

TEST(RecordDebug, FieldsInDeclaredOrder) {
    const HirProgram program = full_program();
    // The whole nested text is compared, so renaming, moving or adding a field in `TypeDef` or
    // `VariantDef` has to be matched here and also in the fixed prelude fingerprint, which hashes
    // the same text.
    EXPECT_EQ(debug_text(program.type_defs[0]),
              "TypeDef { symbol: SymbolId(0), generic: Some(GenericDefId(0)), name: \"Option\", public: true, "
              "generic_params: [\"T\"], kind: Enum { variants: [VariantDef { id: VariantId(0), name: \"None\", "
              "payload: [], discriminant: 0, span: Span { line: 1, col: 1 } }, VariantDef { id: VariantId(1), "
              "name: \"Some\", payload: [Named(\"T\")], discriminant: 1, span: Span { line: 1, col: 1 } }] }, "
              "span: Span { line: 1, col: 1 } }");
    EXPECT_EQ(debug_text(program.type_defs[2].kind),
              "Struct { repr: C, fields: [FieldDef { id: FieldId(0), name: \"x\", annotation: I32, "
              "span: Span { line: 2, col: 5 } }] }");
    EXPECT_EQ(debug_text(program.functions[1]),
              "FunctionDef { symbol: SymbolId(4), generic: None, name: \"handler\", public: false, kind: Normal, "
              "drop_target: None, convention: C, interrupt: None, declaration_only: false, generic_params: [], "
              "params: [], result: Unit, span: Span { line: 7, col: 1 } }");
    EXPECT_EQ(debug_text(program.globals[0]),
              "GlobalDef { symbol: SymbolId(5), name: \"LIMIT\", public: true, mutable: false, constant: true, "
              "annotation: Int, initializer: Some(IntLit(10, Span { line: 9, col: 15 })), "
              "span: Span { line: 9, col: 1 } }");
    EXPECT_EQ(debug_text(program.expressions[0]),
              "HirExpression { span: Span { line: 5, col: 12 }, ty: TypeId(1), category: LValue, ownership: Move, "
              "allocator: Some(AllocatorOriginId(0)), borrow: None }");
    EXPECT_EQ(debug_text(program.cleanup_edges[0]),
              "CleanupEdge { from: Span { line: 5, col: 5 }, to: Span { line: 6, col: 9 }, exit: PropagateError, "
              "depth: 2 }");
    // `begin()` is the shorter argument list although it was inserted second, because the set is
    // sorted.
    EXPECT_EQ(debug_text(*program.specializations.begin()),
              "SpecializationKey { generic: GenericDefId(2), args: [TypeId(1)] }");
    EXPECT_EQ(debug_text(program.addresses.begin()->second),
              "Interrupt { function: SymbolId(4), vector: 32, class: ErrorCode }");
    // The alternative is wrapped in the sum type first, so the text is taken from
    // `ResolvedAddress` itself, as it is for a stored address.
    EXPECT_EQ(debug_text(ResolvedAddress(ResolvedAddress::Task{SymbolId{9}})), "Task { function: SymbolId(9) }");
    EXPECT_EQ(debug_text(BorrowOrigin(BorrowOrigin::Lexical{SymbolId{1}, Span{2, 3}})),
              "Lexical { function: SymbolId(1), span: Span { line: 2, col: 3 } }");

    // Sets the optional and flag fields that `handler` leaves at their defaults, so that their
    // filled-in form is covered too.
    FunctionDef drop_fn;
    drop_fn.kind = quarn_ast::FunctionKind::Drop;
    drop_fn.drop_target = SymbolId{2};
    drop_fn.interrupt = quarn_ast::InterruptClass::NoErrorCode;
    drop_fn.declaration_only = true;
    const std::string text = debug_text(drop_fn);
    // Only the stretch from `kind` to `declaration_only` is searched for; the text around it may
    // change without failing this check. The complete text is printed on a failure.
    EXPECT_NE(text.find("kind: Drop, drop_target: Some(SymbolId(2)), convention: Quarn, "
                        "interrupt: Some(NoErrorCode), declaration_only: true"),
              std::string::npos)
        << text;
}

TEST(HirProgramLookup, TypesAndDefinitions) {
    const HirProgram program = full_program();
    EXPECT_EQ(program.type(TypeId{1}), CanonicalType(CT::Integer{IntegerType::I32}));
    // The record has types 0 to 2, so 3 is the first index out of range. The lookup throws instead
    // of returning a placeholder, and the cast drops a result that is never produced.
    EXPECT_THROW((void)program.type(TypeId{3}), std::out_of_range);
    ASSERT_NE(program.find_type_def(SymbolId{2}), nullptr);
    EXPECT_EQ(program.find_type_def(SymbolId{2})->name, "__quarn_m0_Point");
    // Symbol 3 exists but names a function, so a search among type definitions finds nothing and
    // gives a null pointer.
    EXPECT_EQ(program.find_type_def(SymbolId{3}), nullptr);
}

TEST(InterfaceFingerprint, PreludeAloneHashesToTheFixedValue) {
    // The constant depends on every character of the debug text of `Option` and `Result`,
    // including their 1:1 spans and variant ids. It has to be updated whenever that text changes
    // on purpose.
    EXPECT_EQ(interface_fingerprint(prelude_program()), 0x7240e62ec2c715b6ULL);
    EXPECT_EQ(fnv1a(kFnvOffsetBasis, ""), kFnvOffsetBasis);
    // This checks the hash function apart from the record. If this line holds while the prelude
    // value above fails, the debug text or the order of hashing has changed, not the arithmetic.
    EXPECT_EQ(fnv1a(kFnvOffsetBasis, "a"), 0xaf63dc4c8601ec8cULL);
}

TEST(InterfaceFingerprint, FollowsPublicDefinitionsAndResultOrigins) {
    const HirProgram base = full_program();
    const std::uint64_t hash = interface_fingerprint(base);
    EXPECT_NE(hash, interface_fingerprint(prelude_program()));

    // Private definitions, facts and the stored hash itself do not count.
    HirProgram changed = base;
    // Index 2 is the private struct and `functions[1]` the private `handler`. Both are renamed
    // together with the other edits, and a single comparison below covers them all.
    changed.type_defs[2].name = "__quarn_m0_Other";
    changed.functions[1].name = "other";
    changed.expressions.clear();
    changed.interface_hash = 1;
    changed.closure_count = 9;
    EXPECT_EQ(interface_fingerprint(changed), hash);

    // A public definition's name, position or signature does.
    const std::vector<void (*)(HirProgram&)> edits = {
        [](HirProgram& p) { p.functions[0].name = "identity2"; },
        [](HirProgram& p) { p.functions[0].span.line = 5; },
        [](HirProgram& p) { p.functions[0].result = quarn_ast::IntType{}; },
        [](HirProgram& p) { p.functions[0].declaration_only = true; },
        [](HirProgram& p) { p.globals[0].initializer.reset(); },
        [](HirProgram& p) { p.type_defs[1].generic_params.pop_back(); },
        [](HirProgram& p) { p.functions[1].is_public = true; },
        // The result origins of a public function, and what they point at.
        [](HirProgram& p) { p.function_allocator_origins.erase(SymbolId{3}); },
        [](HirProgram& p) { p.function_borrow_origins[SymbolId{3}] = BorrowOriginId{0}; },
        [](HirProgram& p) { p.allocator_origins[1] = AllocatorOrigin::Parameter{SymbolId{3}, 1}; },
        // An id outside the origin list hashes as None rather than failing.
        [](HirProgram& p) { p.function_borrow_origins[SymbolId{3}] = BorrowOriginId{40}; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        HirProgram edited = base;
        edits[i](edited);
        EXPECT_NE(interface_fingerprint(edited), hash) << "edit " << i;
    }

    // The origins of a private function do not count.
    HirProgram private_origin = base;
    // Symbol 4 is `handler`. Erasing the entry of symbol 3 instead is among the edits above and
    // does change the hash.
    private_origin.function_allocator_origins.erase(SymbolId{4});
    EXPECT_EQ(interface_fingerprint(private_origin), hash);
}

TEST(InterfaceFingerprint, OriginSuffixTexts) {
    // Only one public function with both origins: the hash is FNV-1a over the prelude, the
    // function's debug text, then the two suffixes in this order.
    HirProgram program = prelude_program();
    // Fields not set here keep their defaults. The same object is hashed by hand below, so the
    // expected value follows any change to the debug text of `FunctionDef`.
    FunctionDef f;
    f.symbol = SymbolId{2};
    f.name = "f";
    f.is_public = true;
    program.functions.push_back(f);
    program.allocator_origins = {AllocatorOrigin::StaticSystem{}};
    program.function_allocator_origins[SymbolId{2}] = AllocatorOriginId{0};
    // The borrow origin list is empty, so id 3 points at nothing and is expected to hash as
    // `None`. The allocator id 0 just above does resolve.
    program.function_borrow_origins[SymbolId{2}] = BorrowOriginId{3};
    // Each call takes the previous result as its seed, so the final value depends on the order of
    // the calls as well as on the texts.
    std::uint64_t expected = kFnvOffsetBasis;
    for (const auto& def : program.type_defs) expected = fnv1a(expected, debug_text(def));
    expected = fnv1a(expected, debug_text(f));
    // The suffix holds the text of the origin and not its id, so renumbering the origin list alone
    // leaves the hash as it was.
    expected = fnv1a(expected, "allocator:Some(StaticSystem)");
    expected = fnv1a(expected, "borrow:None");
    EXPECT_EQ(interface_fingerprint(program), expected);
}

}  // namespace
}  // namespace quarn_hir
