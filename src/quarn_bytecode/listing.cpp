/*
 * Turns bytecode into text by appending to one string that is passed down through the calls.
 * disassemble_canonical_bytecode builds a header for each body and hands it to disassemble_body,
 * which numbers the instructions and visits each opcode with InstructionWriter;
 * append_instruction_text and instruction_text use the same visitor for a single instruction. The
 * append_ helpers format numbers, positions, symbols and places. They add only at the end of the
 * string, so the order of the calls is the order of the printed words.
 */
#include "quarn_bytecode/listing.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <variant>

#include "quarn_ast/text.hpp"
#include "support/float_text.hpp"

namespace quarn_bytecode::canonical {

namespace {

using Op = CanonicalOpcode;

// The largest 64-bit value, 18446744073709551615, has 20 digits, so the 24-byte buffer cannot run
// out and the error code of to_chars is not looked at. to_chars writes no terminating zero; the
// returned end pointer bounds the append.
void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Signed constants need their own path: through append_number, -1 would print as
// 18446744073709551615. The longest text, -9223372036854775808, takes 20 characters with its sign
// and still fits.
void append_signed(std::string& out, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// A line index or jump target: at least four digits, zero-padded; longer numbers in full.
void append_position(std::string& out, std::uint64_t value) {
    // 7 becomes 0007, while 12345 stays as it is. The length is compared with 4 before the
    // subtraction because both are unsigned: for five digits, 4 - length would wrap to a huge
    // count of zeros.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < 4) out.append(4 - length, '0');
    out.append(digits, end);
}

// A symbol without a name is an ordinary case, not an error: id 7 then prints as symbol#7. Looking
// it up with find leaves the table unchanged either way.
void append_symbol(std::string& out, const SymbolNames& names, SymbolId symbol) {
    if (const auto found = names.find(symbol); found != names.end()) {
        out += found->second;
        return;
    }
    out += "symbol#";
    append_number(out, symbol.value);
}

// The cast to unsigned char matters where char is signed: std::toupper is undefined for negative
// arguments other than EOF.
void append_upper(std::string& out, std::string_view word) {
    for (const char c : word) {
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
}

// Writes the base first and then each projection in stored order, so the text reads as a path from
// left to right. For example, local 3 followed by payload 0 of variant 2 at offset 16 gives
// local#3.payload#2:0@16.
void append_place(std::string& out, const Op::ResolvePlace& place) {
    switch (place.base.tag()) {
        // The tag has already picked the alternative, so the get_if results in these cases are
        // dereferenced without a null test.
        case CanonicalPlaceBase::Tag::Local:
            out += "local#";
            append_number(out, place.base.get_if<CanonicalPlaceBase::Local>()->local.value);
            break;
        case CanonicalPlaceBase::Tag::Global:
            out += "global#";
            append_number(out, place.base.get_if<CanonicalPlaceBase::Global>()->symbol.value);
            break;
        case CanonicalPlaceBase::Tag::Stack: out += "stack-pointer"; break;
    }
    // A place without projections prints its base alone. For a stack index, the number after the
    // star is the projection's size: a signed one of size 4 gives [stack-index]*4.
    for (const CanonicalProjection& projection : *place.projections) {
        if (const auto* field = projection.get_if<CanonicalProjection::Field>()) {
            out += ".field#";
            append_number(out, field->field.value);
            out += '@';
            append_number(out, field->offset);
        } else if (const auto* payload = projection.get_if<CanonicalProjection::Payload>()) {
            out += ".payload#";
            append_number(out, payload->variant.value);
            out += ':';
            append_number(out, payload->index);
            out += '@';
            append_number(out, payload->offset);
        } else if (const auto* index = projection.get_if<CanonicalProjection::StackIndex>()) {
            out += index->is_signed ? "[stack-index]*" : "[stack-index unsigned]*";
            append_number(out, index->size);
        }
    }
}

// One overload per opcode: a new opcode without its text does not compile.
struct InstructionWriter {
    // Both members are references, so a writer must not outlive the name table or the string it
    // was built with. They also let the const call operators append: constness covers the
    // reference, not the string behind it.
    const SymbolNames& names;
    std::string& out;

    void word(std::string_view text) const { out += text; }
    void space() const { out += ' '; }

    void operator()(const Op::ConstUnit&) const { word("CONST_UNIT"); }
    void operator()(const Op::ConstI64& op) const {
        word("CONST_I64 ");
        append_signed(out, op.value);
    }
    // One opcode serves both the size and the alignment constant, and the align flag picks the
    // word. The operand printed is the type's id, not a number of bytes.
    void operator()(const Op::ConstLayout& op) const {
        word(op.align ? "CONST_ALIGN type#" : "CONST_SIZE type#");
        append_number(out, op.type.value);
    }
    void operator()(const Op::ConstF64& op) const {
        word("CONST_F64 ");
        quarn_support::append_shortest_float_text(out, op.value);
    }
    void operator()(const Op::ConstBool& op) const {
        word(op.value ? "CONST_BOOL true" : "CONST_BOOL false");
    }
    // Only the byte count is shown. Line breaks or unprintable bytes in a string therefore cannot
    // split the one line an instruction gets.
    void operator()(const Op::ConstString& op) const {
        word("CONST_STRING ");
        append_number(out, op.bytes.size());
        word(" bytes");
    }
    void operator()(const Op::ConstBytes& op) const {
        word("CONST_BYTES ");
        append_number(out, op.bytes.size());
        word(" bytes");
    }
    void operator()(const Op::ConstNull&) const { word("CONST_NULL"); }
    void operator()(const Op::LoadLocal& op) const {
        word("LOAD_LOCAL ");
        append_number(out, op.local.value);
        space();
        word(quarn_hir::name(op.action));
    }
    void operator()(const Op::LoadGlobal& op) const {
        word("LOAD_GLOBAL ");
        append_symbol(out, names, op.symbol);
        space();
        word(quarn_hir::name(op.action));
    }
    void operator()(const Op::Function& op) const {
        word("FUNCTION ");
        append_symbol(out, names, op.symbol);
    }
    void operator()(const Op::MakeList& op) const {
        word("MAKE_LIST ");
        append_number(out, op.count);
    }
    // Joins operator and operand type into one word, so the same operator reads differently by
    // type: an addition prints as ADD_I64 or ADD_U8. An operand type of kind Other ends in TYPE
    // and its id.
    void operator()(const Op::Binary& op) const {
        append_upper(out, quarn_ast::name(op.op));
        out += '_';
        append_operand_type_text(out, op.operand_type);
    }
    void operator()(const Op::Unary& op) const {
        word("UNARY_");
        word(quarn_ast::name(op.op));
        out += '_';
        append_operand_type_text(out, op.operand_type);
    }
    void operator()(const Op::Cast& op) const {
        word("CAST type#");
        append_number(out, op.target.value);
    }
    void operator()(const Op::Bitcast& op) const {
        word("BITCAST type#");
        append_number(out, op.from.value);
        word(" -> type#");
        append_number(out, op.to.value);
    }
    void operator()(const Op::Length&) const { word("LENGTH"); }
    // Symbol and convention are read through the call site, while the argument count sits in the
    // instruction itself.
    void operator()(const Op::CallDirect& op) const {
        word("CALL_DIRECT ");
        append_symbol(out, names, op.site->symbol);
        space();
        word(quarn_ast::name(op.site->convention));
        space();
        append_number(out, op.argument_count);
    }
    void operator()(const Op::CallIndirect& op) const {
        word("CALL_INDIRECT ");
        word(quarn_ast::name(op.convention));
        space();
        append_number(out, op.argument_count);
    }
    void operator()(const Op::Intrinsic& op) const {
        word("INTRINSIC ");
        word(quarn_hir::name(op.intrinsic));
        space();
        append_number(out, op.argument_count);
    }
    void operator()(const Op::HostCall& op) const {
        word("HOST_CALL ");
        word(quarn_hir::executable::name(op.capability));
        space();
        append_number(out, op.argument_count);
    }
    // The number is value_count, not the length of the parts list, which can hold parts other than
    // values. The loop stops at the first value marked as_unsigned, so the word appears at most
    // once, however many such values there are.
    void operator()(const Op::Format& op) const {
        word("FORMAT ");
        append_number(out, op.value_count);
        for (const auto& part : op.parts.get()) {
            const auto* value = part.get_if<quarn_bytecode::canonical::CanonicalFormatPart::Value>();
            if (value != nullptr && value->as_unsigned) {
                word(" unsigned");
                break;
            }
        }
    }
    void operator()(const Op::MakeStruct& op) const {
        word("MAKE_STRUCT ");
        append_symbol(out, names, op.symbol);
        space();
        append_number(out, op.fields->size());
    }
    // The variant id and the tag are separate operands and may differ, so each is labelled:
    // variant#7 tag=1 payloads=2.
    void operator()(const Op::MakeEnum& op) const {
        word("MAKE_ENUM ");
        append_symbol(out, names, op.symbol);
        word(" variant#");
        append_number(out, op.variant.value);
        word(" tag=");
        append_number(out, op.tag);
        word(" payloads=");
        append_number(out, op.payload_count);
    }
    void operator()(const Op::ResolvePlace& op) const {
        word("RESOLVE_PLACE ");
        append_place(out, op);
    }
    void operator()(const Op::ReadPlace& op) const {
        word("READ_PLACE ");
        word(quarn_hir::name(op.action));
        if (op.apart) word(" apart");
    }
    void operator()(const Op::BorrowPlace& op) const {
        word(op.is_mutable ? "BORROW_MUT_PLACE" : "BORROW_PLACE");
    }
    void operator()(const Op::StorePlace&) const { word("STORE_PLACE"); }
    void operator()(const Op::ClearPlace&) const { word("CLEAR_PLACE"); }
    void operator()(const Op::StoreLocal& op) const {
        word("STORE_LOCAL ");
        append_number(out, op.local.value);
    }
    void operator()(const Op::StoreGlobal& op) const {
        word("STORE_GLOBAL ");
        append_number(out, op.symbol.value);
    }
    void operator()(const Op::Pop&) const { word("POP"); }
    void operator()(const Op::Jump& op) const {
        word("JUMP ");
        append_position(out, op.target);
    }
    void operator()(const Op::JumpIfFalse& op) const {
        word("JUMP_IF_FALSE ");
        append_position(out, op.target);
    }
    // The two plain numbers are the ok and err ids, in that order; the padded number after ELSE is
    // the jump target. With ids 4 and 5 and target 12 the line is RESULT_UNWRAP 4 5 ELSE 0012.
    void operator()(const Op::ResultUnwrap& op) const {
        word("RESULT_UNWRAP ");
        append_number(out, op.ok.value);
        space();
        append_number(out, op.err.value);
        word(" ELSE ");
        append_position(out, op.target);
    }
    // The local is printed unpadded and the target padded, which tells the two numbers apart:
    // ITER_BEGIN 2 0009 uses local 2 and target 9.
    void operator()(const Op::IterBegin& op) const {
        word("ITER_BEGIN ");
        append_number(out, op.local.value);
        space();
        append_position(out, op.target);
        if (op.apart) word(" apart");
    }
    void operator()(const Op::IterNext& op) const {
        word("ITER_NEXT ");
        append_number(out, op.local.value);
        space();
        append_position(out, op.target);
    }
    void operator()(const Op::IterEnd& op) const {
        word("ITER_END ");
        append_number(out, op.local.value);
    }
    // Prints how many arms there are, not where each one leads.
    void operator()(const Op::MatchDispatch& op) const {
        word("MATCH_DISPATCH ");
        append_number(out, op.targets->size());
        if (op.copies) word(" copies");
    }
    void operator()(const Op::MatchRestore&) const { word("MATCH_RESTORE"); }
    void operator()(const Op::MakeClosure& op) const {
        word("MAKE_CLOSURE ");
        append_number(out, op.closure.value);
        word(" captures=");
        append_number(out, op.captures->size());
    }
    void operator()(const Op::Return&) const { word("RETURN"); }
    void operator()(const Op::Halt&) const { word("HALT"); }
};

// A fixed set of six characters, so the trimming does not depend on the locale as std::isspace
// would.
bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void append_instruction_text(const SymbolNames& symbol_names, const CanonicalOpcode& opcode,
                             std::string& out) {
    // std::visit picks the overload from the alternative held in the node. The temporary writer
    // lives until the visit returns, which is as long as its references are needed.
    std::visit(InstructionWriter{symbol_names, out}, opcode.node);
}

std::string instruction_text(const SymbolNames& symbol_names, const CanonicalOpcode& opcode) {
    std::string out;
    append_instruction_text(symbol_names, opcode, out);
    return out;
}

void disassemble_body(const SymbolNames& symbol_names, std::string_view title,
                      const CanonicalBytecodeBody& body, std::string& out) {
    out += title;
    out += " slots=";
    append_number(out, body.slots);
    out += '\n';
    // One writer serves the whole body. It appends to the same string as the code around it, so
    // index, text and line break land in sequence.
    const InstructionWriter writer{symbol_names, out};
    // Counting restarts at zero for each body, because jump targets are indices into the
    // instruction list of their own body.
    std::uint64_t index = 0;
    for (const CanonicalInstruction& instruction : body.instructions) {
        append_position(out, index++);
        out += ' ';
        std::visit(writer, instruction.opcode.node);
        out += '\n';
    }
}

std::string disassemble_canonical_bytecode(const CanonicalBytecodeProject& project,
                                           std::string_view title) {
    // This first pass only counts instructions, to size the buffer below; closures with empty
    // bodies add nothing to the sum.
    std::size_t instructions = project.entry.instructions.size();
    for (const auto& function : project.functions) instructions += function.body.instructions.size();
    for (const auto& closure : project.closures) instructions += closure.body.instructions.size();

    std::string out;
    // An estimate, not a limit: the string still grows if lines run longer. An 8-character title,
    // 100 instructions and 4 functions and closures reserve 8 + 16 + 2400 + 192 = 2616 bytes.
    out.reserve(title.size() + 16 + instructions * 24 +
                (project.functions.size() + project.closures.size()) * 48);
    out += "== ";
    out += title;
    out += " ==\n";
    disassemble_body(project.symbol_names, "entry", project.entry, out);

    // Shared by both loops so that its storage is reused; the plain assignment at the start of
    // each round drops the previous header.
    std::string header;
    for (const CanonicalBytecodeFunction& function : project.functions) {
        header = "fn ";
        append_symbol(header, project.symbol_names, function.symbol);
        header += " instance#";
        append_number(header, function.instance.value);
        disassemble_body(project.symbol_names, header, function.body, out);
    }
    for (const CanonicalBytecodeClosure& closure : project.closures) {
        // The empty entry of an id whose closure was never compiled.
        if (closure.body.instructions.empty()) continue;
        // Drop code gets its own prefix, so its body can be told from an ordinary closure's when
        // reading the ids.
        header = closure.is_drop_code ? "closure-drops#" : "closure#";
        append_number(header, closure.closure.value);
        disassemble_body(project.symbol_names, header, closure.body, out);
    }

    while (!out.empty() && is_trailing_space(out.back())) out.pop_back();
    return out;
}

}  // namespace quarn_bytecode::canonical
