// The bytecode listing of hand-built programs: the layout of the whole text, the text of each
// opcode's operands, and one program using every opcode against tests/data/bytecode/. Set
// QUARN_UPDATE_GOLDEN=1 to rewrite the expected listing after an intended change, then review
// the diff.
#include "quarn_bytecode/listing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace quarn_bytecode::canonical;
using quarn_hir::ClosureId;
using quarn_hir::FieldId;
using quarn_hir::IntegerType;
using quarn_hir::SymbolId;
using quarn_hir::VariantId;
using Op = CanonicalOpcode;

namespace {

// Wraps each opcode in an instruction with nothing else set, so the two position numbers that
// every_opcode_project writes after its opcodes keep their defaults here. The slot count is also
// left alone, which the listings show as slots=0. The vector is taken by value so that its opcodes
// can be moved out.
CanonicalBytecodeBody body_of(std::vector<CanonicalOpcode> opcodes) {
    CanonicalBytecodeBody body;
    for (CanonicalOpcode& opcode : opcodes) body.instructions.push_back({std::move(opcode)});
    return body;
}

// The listing of an entry body made of `opcodes`, under the title t.
std::string entry_listing(std::vector<CanonicalOpcode> opcodes, SymbolNames names = {}) {
    CanonicalBytecodeProject project;
    project.entry = body_of(std::move(opcodes));
    // Without a names argument the map is empty, and a symbol operand is then shown by number.
    project.symbol_names = std::move(names);
    return disassemble_canonical_bytecode(project, "t");
}

// The smallest listing: title, entry header and two instructions. The whole text is compared, so a
// blank line, a header for the absent functions or closures, or a final line break would fail.
TEST(Listing, EmptyProgramIsFourLinesWithoutFinalLineBreak) {
    CanonicalBytecodeProject project;
    project.entry = body_of({Op::ConstUnit{}, Op::Halt{}});
    EXPECT_EQ(disassemble_canonical_bytecode(project, "main.qrn"),
              "== main.qrn ==\nentry slots=0\n0000 CONST_UNIT\n0001 HALT");
}

// The order is entry, functions, closures, with functions in the order of their vector.
// Instruction indexes start again at 0000 in each body, so an index means something only together
// with the header above it.
TEST(Listing, BodiesFollowInOrderWithTheirHeaders) {
    CanonicalBytecodeProject project;
    project.entry = body_of({Op::ConstUnit{}, Op::Halt{}});
    // The header prints the stored slot count and does not work it out from the instructions: this
    // body touches no local and still shows slots=3.
    project.entry.slots = 3;
    CanonicalBytecodeFunction first;
    first.instance = FunctionInstanceId{0};
    // Symbol 7 and instance 0 differ, so printing one number in place of the other would change
    // the header.
    first.symbol = SymbolId{7};
    first.body = body_of({Op::LoadLocal{LocalId{0}, quarn_hir::OwnershipAction::Move}, Op::Return{}});
    first.body.slots = 1;
    CanonicalBytecodeFunction second;
    second.instance = FunctionInstanceId{1};
    second.symbol = SymbolId{12};  // no name: shown by number
    second.body = body_of({Op::ConstUnit{}, Op::Return{}});
    project.functions = {first, second};
    CanonicalBytecodeClosure closure;
    closure.closure = ClosureId{0};
    closure.body = body_of({Op::Return{}});
    closure.body.slots = 2;
    project.closures = {closure};
    project.symbol_names = {{SymbolId{7}, "add"}};

    EXPECT_EQ(disassemble_canonical_bytecode(project, "prog.qrn"),
              "== prog.qrn ==\n"
              "entry slots=3\n"
              "0000 CONST_UNIT\n"
              "0001 HALT\n"
              "fn add instance#0 slots=1\n"
              "0000 LOAD_LOCAL 0 Move\n"
              "0001 RETURN\n"
              "fn symbol#12 instance#1 slots=0\n"
              "0000 CONST_UNIT\n"
              "0001 RETURN\n"
              "closure#0 slots=2\n"
              "0000 RETURN");
}

// disassemble_body adds to the end of the string it is given and keeps what is already there. It
// ends its last line with a line break, unlike the listing of a whole project, so bodies can be
// appended one after another.
TEST(Listing, BodyAppendsHeaderAndLinesEachEndingWithLineBreak) {
    std::string out = "before\n";
    CanonicalBytecodeBody body = body_of({Op::Pop{}, Op::Return{}});
    body.slots = 4;
    disassemble_body({}, "closure#3", body, out);
    EXPECT_EQ(out, "before\nclosure#3 slots=4\n0000 POP\n0001 RETURN\n");

    // A body without instructions still gets its header line, and nothing after it.
    out.clear();
    disassemble_body({}, "entry", CanonicalBytecodeBody{}, out);
    EXPECT_EQ(out, "entry slots=0\n");
}

// Four digits is a minimum width, not a limit: 7 becomes 0007, 1000 stays as it is and 10000 takes
// five digits.
TEST(Listing, IndexesHaveAtLeastFourDigits) {
    // 10001 opcodes have the indexes 0 to 10000, so the last one is the first index that needs a
    // fifth digit.
    std::vector<CanonicalOpcode> opcodes(10001, Op::Pop{});
    opcodes.back() = Op::Halt{};
    // Jump targets are padded by the same rule as indexes. The target 12345 lies beyond the last
    // index, 10000, and is printed all the same: the listing does not require a target to be
    // inside the body.
    opcodes[3] = Op::Jump{12345};
    opcodes[4] = Op::JumpIfFalse{7};
    const std::string listing = entry_listing(std::move(opcodes));
    // The searched texts include the line breaks around them, so each match covers complete lines;
    // without them "0003 JUMP 12345" would also match a line with more digits after it.
    EXPECT_NE(listing.find("\n0000 POP\n"), std::string::npos);
    EXPECT_NE(listing.find("\n0003 JUMP 12345\n"), std::string::npos);
    EXPECT_NE(listing.find("\n0004 JUMP_IF_FALSE 0007\n"), std::string::npos);
    EXPECT_NE(listing.find("\n0999 POP\n1000 POP\n"), std::string::npos);
    EXPECT_NE(listing.find("\n9999 POP\n10000 HALT"), std::string::npos);
    // The search above would accept text after HALT; this check makes it the very end of the
    // listing.
    EXPECT_TRUE(listing.ends_with("\n10000 HALT"));
}

// A float is written with no more digits than it needs and never with an exponent: 2.0 gives 2,
// 1e21 is written out with its 21 zeros, and 1e-7 becomes 0.0000001. Negative zero keeps its sign,
// while both NaN rows give the same text whatever their sign.
TEST(Listing, FloatConstantsInShortestPlainForm) {
    struct Row {
        double value;
        std::string_view text;
    };
    const std::vector<Row> rows = {
        {1.5, "CONST_F64 1.5"},
        {2.0, "CONST_F64 2"},
        {-0.0, "CONST_F64 -0"},
        {std::numeric_limits<double>::quiet_NaN(), "CONST_F64 NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "CONST_F64 NaN"},
        {std::numeric_limits<double>::infinity(), "CONST_F64 inf"},
        {-std::numeric_limits<double>::infinity(), "CONST_F64 -inf"},
        {0.1, "CONST_F64 0.1"},
        {1e21, "CONST_F64 1000000000000000000000"},
        {1e-7, "CONST_F64 0.0000001"},
    };
    for (const Row& row : rows) {
        // Texts are compared rather than values, because NaN is unequal to itself and -0.0 equals
        // 0.0, so comparing doubles could not check those rows.
        EXPECT_EQ(instruction_text({}, Op::ConstF64{row.value}), row.text);
    }
}

// A place is its base followed by its steps in vector order. In the first row local 3 gives
// local#3, the field step adds .field#1@8 and the index step adds [stack-index]*4. The type ids 2
// and 3 held by those steps do not appear in the text.
TEST(Listing, PlacesPrintBaseThenStepsWithoutSeparators) {
    struct Row {
        Op::ResolvePlace place;
        std::string_view text;
    };
    using P = CanonicalProjection;
    // The third row has no steps, so only the base is printed. The last row has two index steps
    // that differ in their flag and final number: false adds the word unsigned, true adds nothing,
    // and the numbers 11 and 14 are left out.
    const std::vector<Row> rows = {
        {{std::vector<P>{P::Field{FieldId{1}, TypeId{2}, 8}, P::StackIndex{TypeId{3}, 4}},
          CanonicalPlaceBase::Local{LocalId{3}}},
         "RESOLVE_PLACE local#3.field#1@8[stack-index]*4"},
        {{std::vector<P>{P::Payload{VariantId{2}, 0, TypeId{5}, 4}},
          CanonicalPlaceBase::Local{LocalId{0}}},
         "RESOLVE_PLACE local#0.payload#2:0@4"},
        {{{}, CanonicalPlaceBase::Global{SymbolId{9}}}, "RESOLVE_PLACE global#9"},
        {{std::vector<P>{P::StackIndex{TypeId{1}, 1}, P::Field{FieldId{0}, TypeId{2}, 0}},
          CanonicalPlaceBase::Stack{}},
         "RESOLVE_PLACE stack-pointer[stack-index]*1.field#0@0"},
        // An index of an unsigned type never counts from the end; its position is not listed.
        {{std::vector<P>{P::StackIndex{TypeId{1}, 8, false, 3, 11}, P::StackIndex{TypeId{1}, 8, true, 3, 14}},
          CanonicalPlaceBase::Local{LocalId{2}}},
         "RESOLVE_PLACE local#2[stack-index unsigned]*8[stack-index]*8"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(instruction_text({}, row.place), row.text);
    }
}

// Each row pins the operands of one opcode, including their order, which need not follow the order
// of the members. ResultUnwrap holds its target 31 first but prints it last, after ELSE, and
// IterBegin holds target 9 before local 4 but prints 4 0009.
TEST(Listing, OperandWordsAndNames) {
    // Symbol 99 is left out of this map, so the row that loads it shows symbol#99, while symbol 1
    // is shown as counter.
    const SymbolNames names = {{SymbolId{1}, "counter"}, {SymbolId{2}, "Point"},
                               {SymbolId{3}, "Option"}, {SymbolId{4}, "add"}};
    using quarn_hir::OwnershipAction;
    // Shortens the integer operand types in the rows; the type becomes the upper-case ending of
    // the opcode, as in ADD_I64.
    const auto I = [](IntegerType type) { return CanonicalOperandType::of_integer(type); };
    struct Row {
        CanonicalOpcode opcode;
        std::string_view text;
    };
    // Strings are listed by length in bytes, not characters: the h and the two-byte é make 3.
    // STORE_GLOBAL prints the bare number 1 although that symbol has a name, unlike LOAD_GLOBAL.
    // CALL_DIRECT shows the symbol's name but not instance 2. The unset target kTargetPlaceholder
    // prints as the largest 64-bit unsigned number, which makes an unpatched jump easy to spot.
    const std::vector<Row> rows = {
        {Op::ConstI64{-42}, "CONST_I64 -42"},
        {Op::ConstI64{std::numeric_limits<std::int64_t>::min()}, "CONST_I64 -9223372036854775808"},
        {Op::ConstLayout{TypeId{6}, false}, "CONST_SIZE type#6"},
        {Op::ConstLayout{TypeId{6}, true}, "CONST_ALIGN type#6"},
        {Op::ConstBool{false}, "CONST_BOOL false"},
        {Op::ConstString{SharedBytes(std::string_view("h\xc3\xa9"))}, "CONST_STRING 3 bytes"},
        {Op::ConstBytes{}, "CONST_BYTES 0 bytes"},
        {Op::LoadLocal{LocalId{5}, OwnershipAction::BorrowMut}, "LOAD_LOCAL 5 BorrowMut"},
        {Op::LoadGlobal{SymbolId{1}, OwnershipAction::Copy}, "LOAD_GLOBAL counter Copy"},
        {Op::LoadGlobal{SymbolId{99}, OwnershipAction::Borrow}, "LOAD_GLOBAL symbol#99 Borrow"},
        {Op::Binary{I(IntegerType::I64), quarn_ast::BinOp::Add}, "ADD_I64"},
        {Op::Binary{I(IntegerType::Usize), quarn_ast::BinOp::Lt}, "LT_USIZE"},
        {Op::Binary{I(IntegerType::LegacyInt), quarn_ast::BinOp::EqEq}, "EQEQ_LEGACYINT"},
        {Op::Binary{CanonicalOperandType::of_kind(CanonicalOperandType::Kind::String),
                    quarn_ast::BinOp::NotEq},
         "NOTEQ_STRING"},
        {Op::Binary{CanonicalOperandType::of_other(TypeId{12}), quarn_ast::BinOp::BitXor},
         "BITXOR_TYPE12"},
        {Op::Binary{I(IntegerType::U8), quarn_ast::BinOp::GtEq}, "GTEQ_U8"},
        {Op::Unary{I(IntegerType::I64), quarn_ast::UnaryOp::Neg}, "UNARY_Neg_I64"},
        {Op::Unary{CanonicalOperandType::of_kind(CanonicalOperandType::Kind::Bool),
                   quarn_ast::UnaryOp::Not},
         "UNARY_Not_BOOL"},
        {Op::Bitcast{TypeId{3}, TypeId{8}}, "BITCAST type#3 -> type#8"},
        {Op::CallDirect{CanonicalCallSite{{TypeId{1}}, SymbolId{4}, quarn_ast::CallConvention::C},
                        FunctionInstanceId{2}, 3},
         "CALL_DIRECT add C 3"},
        {Op::CallIndirect{0, quarn_ast::CallConvention::Quarn}, "CALL_INDIRECT Quarn 0"},
        {Op::Intrinsic{2, TypeId{1}, quarn_hir::HirIntrinsic::RuntimeMemoryAlloc},
         "INTRINSIC RuntimeMemoryAlloc 2"},
        {Op::HostCall{1, quarn_hir::executable::HostCapabilityId::FsReadText},
         "HOST_CALL FsReadText 1"},
        {Op::MakeStruct{std::vector<FieldId>{FieldId{1}, FieldId{0}}, SymbolId{2}},
         "MAKE_STRUCT Point 2"},
        {Op::MakeEnum{1, SymbolId{3}, VariantId{1}, 1}, "MAKE_ENUM Option variant#1 tag=1 payloads=1"},
        {Op::ReadPlace{OwnershipAction::Move}, "READ_PLACE Move"},
        {Op::BorrowPlace{false}, "BORROW_PLACE"},
        {Op::BorrowPlace{true}, "BORROW_MUT_PLACE"},
        {Op::StoreGlobal{SymbolId{1}}, "STORE_GLOBAL 1"},
        {Op::ResultUnwrap{31, VariantId{0}, VariantId{1}}, "RESULT_UNWRAP 0 1 ELSE 0031"},
        {Op::IterBegin{9, LocalId{4}}, "ITER_BEGIN 4 0009"},
        {Op::IterNext{kTargetPlaceholder, LocalId{4}}, "ITER_NEXT 4 18446744073709551615"},
        {Op::MakeClosure{{}, ClosureId{2}}, "MAKE_CLOSURE 2 captures=0"},
    };
    // All rows share one map of names, so a row that expects a number checks that the name is not
    // used there, not merely that none was given.
    for (const Row& row : rows) {
        EXPECT_EQ(instruction_text(names, row.opcode), row.text);
    }
}

// The fallback to a number has to work in two places, the operand of FUNCTION and the header of
// the function body, so both are searched for.
TEST(Listing, SymbolMissingFromNamesShowsItsNumber) {
    CanonicalBytecodeProject project;
    project.entry = body_of({Op::Function{{}, SymbolId{5}, FunctionInstanceId{0}}, Op::Halt{}});
    // The instance is left at its default, which the expected header shows as instance#0.
    CanonicalBytecodeFunction function;
    function.symbol = SymbolId{5};
    function.body = body_of({Op::Return{}});
    project.functions = {function};
    const std::string listing = disassemble_canonical_bytecode(project, "m");
    // A failed search would report only two positions, so the whole listing is added to the
    // message.
    EXPECT_NE(listing.find("\n0000 FUNCTION symbol#5\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nfn symbol#5 instance#0 slots=0\n"), std::string::npos) << listing;

    // The same project is listed again with only the names changed, which shows that names are
    // looked up when the listing is made and are not stored in the bodies.
    project.symbol_names = {{SymbolId{5}, "main"}};
    EXPECT_NE(disassemble_canonical_bytecode(project, "m").find("\nfn main instance#0 slots=0\n"),
              std::string::npos);
}

TEST(Listing, TrailingWhiteSpaceOfTheWholeTextIsRemoved) {
    // A symbol whose name is empty leaves the last line ending in a space.
    const std::string listing =
        entry_listing({Op::LoadGlobal{SymbolId{1}, quarn_hir::OwnershipAction::Copy},
                       Op::Function{{}, SymbolId{1}, FunctionInstanceId{0}}},
                      {{SymbolId{1}, ""}});
    // An empty name counts as present, so no symbol#1 appears. LOAD_GLOBAL is followed by two
    // spaces, one on each side of the empty name; FUNCTION would end in a space, which the trim
    // takes away.
    EXPECT_EQ(listing, "== t ==\nentry slots=0\n0000 LOAD_GLOBAL  Copy\n0001 FUNCTION");

    // Only the end is trimmed: white space inside the text stays.
    CanonicalBytecodeProject project;
    project.entry = body_of({Op::Halt{}});
    // The title's own spaces are kept, and with the separators they make two spaces on each side
    // of "a b".
    EXPECT_EQ(disassemble_canonical_bytecode(project, " a b "), "==  a b  ==\nentry slots=0\n0000 HALT");
}

// ---------------------------------------------------------------------------------------------
// One program whose listing uses every opcode, compared with its expected listing.

std::string data_path(const std::string& name) {
    // QUARN_SOURCE_DIR has to be supplied by the build as a string; the expected listing is read
    // from, and rewritten in, the source tree.
    return std::string(QUARN_SOURCE_DIR) + "/tests/data/bytecode/" + name;
}

// Compares the text with the stored file or, in update mode, replaces the file with it. An update
// run compares nothing.
void expect_matches_file(const std::string& actual, const std::string& name) {
    const std::string path = data_path(name);
    const char* update = std::getenv("QUARN_UPDATE_GOLDEN");
    // getenv gives null for an unset variable, and a std::string must not be built from null, so
    // that test comes first. Only the exact value 1 rewrites the file; an empty value or 0 still
    // compares.
    if (update != nullptr && std::string(update) == "1") {
        // Binary mode here and in the read below keeps line breaks as single bytes on Windows too.
        // The temporary stream is flushed and closed at the end of this statement.
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // ASSERT_TRUE returns from the function it stands in, which therefore has to return void. It
    // ends this helper only, not the test that called it.
    ASSERT_TRUE(in) << "missing expected file " << path;
    std::ostringstream expected;
    expected << in.rdbuf();
    // The comparison is byte for byte. As the listing has no final line break, the stored file
    // must not have one either, so an editor that adds one makes the test fail.
    EXPECT_EQ(actual, expected.str()) << "differs from " << path;
}

// The shape the compiler gives such a program: a global initialiser, a function with a loop, a
// match and a `?`, and a closure.
CanonicalBytecodeProject every_opcode_project() {
    using quarn_hir::OwnershipAction;
    using P = CanonicalProjection;
    // The program is only listed, never run, but its ids fit together: symbols 0 to 3 are named
    // here, instance 0 is the function sum, and closure 0 is the one the entry body makes.
    CanonicalBytecodeProject project;
    project.symbol_names = {{SymbolId{0}, "limit"}, {SymbolId{1}, "Pair"},
                            {SymbolId{2}, "Result"}, {SymbolId{3}, "sum"}};
    const auto int64 = CanonicalOperandType::of_integer(IntegerType::I64);

    // Entry: `limit = 3`, then the top-level statements.
    std::vector<CanonicalInstruction>& entry = project.entry.instructions;
    // Operand counts follow the values pushed before them. MakeList{4} takes the results of
    // Length, ConstBytes, ConstNull and ConstUnit, and the struct's two fields take the loaded
    // global and the constant 4. Keep these counts in step when adding or removing an instruction.
    entry = {
        {Op::ConstI64{3}, 1, 9},
        {Op::StoreGlobal{SymbolId{0}}, 1, 9},
        {Op::ConstLayout{TypeId{4}, false}, 2, 9},
        {Op::ConstLayout{TypeId{4}, true}, 2, 22},
        {Op::Binary{int64, quarn_ast::BinOp::Add}, 2, 20},
        {Op::Pop{}, 2, 9},
        {Op::ConstF64{-2.5}, 3, 5},
        {Op::Cast{TypeId{6}}, 3, 5},
        {Op::Bitcast{TypeId{6}, TypeId{7}}, 3, 5},
        {Op::Pop{}, 3, 5},
        {Op::ConstBool{true}, 4, 5},
        {Op::Unary{CanonicalOperandType::of_kind(CanonicalOperandType::Kind::Bool),
                   quarn_ast::UnaryOp::Not},
         4, 5},
        {Op::Pop{}, 4, 5},
        {Op::ConstString{SharedBytes(std::string_view("text"))}, 5, 5},
        {Op::Length{}, 5, 5},
        {Op::ConstBytes{SharedBytes(std::string_view("\x01\x02"))}, 5, 12},
        {Op::ConstNull{}, 5, 20},
        {Op::ConstUnit{}, 5, 25},
        {Op::MakeList{4}, 5, 4},
        {Op::StoreLocal{LocalId{0}}, 5, 1},
        {Op::LoadGlobal{SymbolId{0}, OwnershipAction::Copy}, 6, 9},
        {Op::ConstI64{4}, 6, 17},
        {Op::MakeStruct{std::vector<FieldId>{FieldId{0}, FieldId{1}}, SymbolId{1}}, 6, 9},
        {Op::StoreLocal{LocalId{1}}, 6, 1},
        {Op::ConstI64{9}, 7, 5},
        {Op::ResolvePlace{std::vector<P>{P::Field{FieldId{1}, TypeId{3}, 8}},
                          CanonicalPlaceBase::Local{LocalId{1}}},
         7, 1},
        {Op::StorePlace{}, 7, 1},
        {Op::ResolvePlace{std::vector<P>{P::Field{FieldId{0}, TypeId{3}, 0}},
                          CanonicalPlaceBase::Local{LocalId{1}}},
         8, 13},
        {Op::ReadPlace{OwnershipAction::Copy}, 8, 13},
        {Op::Pop{}, 8, 13},
        {Op::ConstI64{1}, 8, 13},
        {Op::ResolvePlace{std::vector<P>{P::StackIndex{TypeId{3}, 8}},
                          CanonicalPlaceBase::Global{SymbolId{0}}},
         8, 5},
        {Op::BorrowPlace{true}, 8, 5},
        {Op::Pop{}, 8, 5},
        {Op::LoadLocal{LocalId{1}, OwnershipAction::Borrow}, 9, 5},
        {Op::ResolvePlace{{}, CanonicalPlaceBase::Stack{}}, 9, 5},
        {Op::BorrowPlace{false}, 9, 5},
        {Op::Pop{}, 9, 5},
        {Op::Function{std::vector<TypeId>{}, SymbolId{3}, FunctionInstanceId{0}}, 10, 9},
        {Op::LoadLocal{LocalId{0}, OwnershipAction::Move}, 10, 13},
        {Op::CallIndirect{1, quarn_ast::CallConvention::Quarn}, 10, 9},
        {Op::Pop{}, 10, 1},
        {Op::LoadLocal{LocalId{1}, OwnershipAction::BorrowMut}, 11, 5},
        {Op::MakeClosure{std::vector<HirCapture>{HirCapture{{11, 5}, LocalId{1}, TypeId{8},
                                                            quarn_ast::CaptureMode::BorrowMut}},
                         ClosureId{0}},
         11, 5},
        {Op::Format{std::vector<CanonicalFormatPart>{
                        CanonicalFormatPart::Literal{SharedBytes(std::string_view("p="))},
                        CanonicalFormatPart::Value{}},
                    1},
         12, 11},
        {Op::HostCall{1, quarn_hir::executable::HostCapabilityId::Print}, 12, 5},
        {Op::Pop{}, 12, 5},
        {Op::ConstI64{16}, 13, 30},
        {Op::Intrinsic{1, TypeId{9}, quarn_hir::HirIntrinsic::RuntimeMemoryAlloc}, 13, 5},
        {Op::Pop{}, 13, 5},
        {Op::ConstUnit{}},
        {Op::Halt{}},
    };
    project.entry.slots = 2;
    // One kind for each of the two slots. Slot 1, which MakeClosure captures as BorrowMut, is the
    // Shared one.
    project.entry.local_kinds = {quarn_bytecode::LocalKind::Plain, quarn_bytecode::LocalKind::Shared};

    // fn sum(xs) -> Result: for x in xs: match ... ; return Result.Ok(total?)
    CanonicalBytecodeFunction sum;
    // Instance 0 and symbol 3 are the pair that Op::Function in the entry body and the CallDirect
    // inside sum itself refer to.
    sum.instance = FunctionInstanceId{0};
    sum.symbol = SymbolId{3};
    // The arms of the MatchDispatch at index 11. Their targets are instruction indexes in this
    // body: 12 starts the first arm and 14 the second.
    CanonicalMatchTarget ok_arm;
    ok_arm.variant = VariantId{0};
    ok_arm.target = 12;
    CanonicalMatchTarget any_arm;
    // The variant is left unset, which makes this the arm for any value. It stands after ok_arm in
    // the target list.
    any_arm.target = 14;
    // Jumps, loops and match arms use the indexes written beside the rows, so inserting or
    // removing a row means renumbering every target behind it, including the two arm targets
    // above. The loop runs from 2 to 18, which jumps back to 2; IterNext leaves it for IterEnd at
    // 19, and so does the jump at 7. Both match arms meet at 18. ResultUnwrap goes to the Return
    // at 26 in the failing case.
    sum.body.instructions = {
        /* 0 */ {Op::LoadLocal{LocalId{0}, OwnershipAction::Borrow}, 21, 14},
        /* 1 */ {Op::IterBegin{19, LocalId{2}}, 21, 5},
        /* 2 */ {Op::IterNext{19, LocalId{2}}, 21, 5},
        /* 3 */ {Op::LoadLocal{LocalId{2}, OwnershipAction::Copy}, 22, 12},
        /* 4 */ {Op::ConstI64{0}, 22, 16},
        /* 5 */ {Op::Binary{int64, quarn_ast::BinOp::Lt}, 22, 14},
        /* 6 */ {Op::JumpIfFalse{9}, 22, 12},
        /* 7 */ {Op::Jump{19}, 23, 13},
        /* 8 */ {Op::Jump{9}, 22, 9},
        /* 9 */ {Op::LoadLocal{LocalId{2}, OwnershipAction::Copy}, 24, 15},
        /* 10 */ {Op::MakeEnum{1, SymbolId{2}, VariantId{0}, 0}, 24, 15},
        /* 11 */ {Op::MatchDispatch{std::vector<CanonicalMatchTarget>{ok_arm, any_arm},
                                    quarn_ast::MatchMode::Move},
                  24, 9},
        /* 12 */ {Op::MatchRestore{}, 25, 13},
        /* 13 */ {Op::Jump{18}, 25, 13},
        /* 14 */ {Op::ResolvePlace{std::vector<P>{P::Payload{VariantId{0}, 0, TypeId{3}, 8}},
                                   CanonicalPlaceBase::Local{LocalId{3}}},
                  26, 13},
        /* 15 */ {Op::ClearPlace{}, 26, 13},
        /* 16 */ {Op::MatchRestore{}, 26, 13},
        /* 17 */ {Op::Jump{18}, 26, 13},
        /* 18 */ {Op::Jump{2}, 21, 5},
        /* 19 */ {Op::IterEnd{LocalId{2}}, 21, 5},
        /* 20 */ {Op::LoadLocal{LocalId{1}, OwnershipAction::Move}, 27, 22},
        /* 21 */ {Op::ResultUnwrap{26, VariantId{0}, VariantId{1}}, 27, 22},
        /* 22 */ {Op::CallDirect{CanonicalCallSite{{}, SymbolId{3}, quarn_ast::CallConvention::Quarn},
                                 FunctionInstanceId{0}, 1},
                  27, 12},
        /* 23 */ {Op::Return{}, 27, 5},
        /* 24 */ {Op::ConstUnit{}},
        /* 25 */ {Op::Return{}},
        /* 26 */ {Op::Return{}, 27, 22},
    };
    // The highest local used above is 3, in the ResolvePlace at index 14, so four slots are
    // needed, each with its kind.
    sum.body.slots = 4;
    sum.body.local_kinds.assign(4, quarn_bytecode::LocalKind::Plain);
    project.functions.push_back(sum);

    CanonicalBytecodeClosure closure;
    // Must equal the id in the entry's MakeClosure, which is what links the two.
    closure.closure = ClosureId{0};
    closure.body.instructions = {
        {Op::LoadLocal{LocalId{1}, OwnershipAction::Copy}, 11, 20},
        {Op::Return{}},
    };
    // The body loads local 1, so it needs the slots 0 and 1.
    closure.body.slots = 2;
    closure.body.local_kinds.assign(2, quarn_bytecode::LocalKind::Plain);
    project.closures.push_back(closure);
    return project;
}

TEST(Listing, ProgramUsingEveryOpcode) {
    const CanonicalBytecodeProject project = every_opcode_project();

    // The fixture really does use all 43 opcodes, and both forms of the two flagged ones.
    std::set<std::uint8_t> used;
    // Size and align are one opcode with a flag, as are the two borrows, so opcode numbers cannot
    // show whether both forms occur. This set records the forms by word.
    std::set<std::string> flagged;
    const auto collect = [&](const CanonicalBytecodeBody& body) {
        for (const CanonicalInstruction& instruction : body.instructions) {
            // A set keeps one copy of each number, so the many Pop instructions count once and the
            // size is the number of different opcodes.
            used.insert(instruction.opcode.number());
            // get_if gives null when the instruction holds another opcode, so the body runs only
            // for a match.
            if (const auto* layout = instruction.opcode.get_if<Op::ConstLayout>()) {
                flagged.insert(layout->align ? "align" : "size");
            }
            if (const auto* borrow = instruction.opcode.get_if<Op::BorrowPlace>()) {
                flagged.insert(borrow->is_mutable ? "mut" : "shared");
            }
        }
    };
    // The bodies have to be taken together: ConstF64, for example, occurs only in the entry and
    // IterBegin only in sum.
    collect(project.entry);
    for (const auto& function : project.functions) collect(function.body);
    for (const auto& closure : project.closures) collect(closure.body);
    // A newly added opcode raises kCount and fails here until every_opcode_project uses it, and
    // then the stored listing needs an update as well.
    EXPECT_EQ(used.size(), CanonicalOpcode::kCount);
    EXPECT_EQ(flagged, (std::set<std::string>{"align", "mut", "shared", "size"}));

    // The title is only text for the first line; no source file of that name is read. The checks
    // above do not stop the test, so the listing is compared even when one of them fails.
    expect_matches_file(disassemble_canonical_bytecode(project, "every_opcode.qrn"),
                        "every_opcode.listing");
}

}  // namespace
