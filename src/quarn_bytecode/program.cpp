/*
 * Gives the bytecode's enums and operand types their printed names, and gives passes one way to
 * reach an instruction's jump target. from_type reduces a full type to the operand kind that
 * instructions carry, and append_operand_type_text later spells that kind. The name functions
 * throw std::logic_error on a value outside their enum, while jump_target answers null for opcodes
 * that hold no single target.
 */
#include "quarn_bytecode/program.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

namespace quarn_bytecode {

// The switch has no default, so a compiler can warn when a new kind lacks a case; the throw is
// reached only by a value that is no enumerator. The view returned points at a literal and stays
// valid.
std::string_view name(LocalKind value) {
    switch (value) {
        case LocalKind::Plain: return "Plain";
        case LocalKind::Shared: return "Shared";
    }
    throw std::logic_error("invalid LocalKind");
}

}  // namespace quarn_bytecode

namespace quarn_bytecode::canonical {

// Several types share a kind: a borrow becomes Pointer, and both string types become String, so
// the difference is lost from here on. Just the default branch uses the id, which keeps the
// remaining types distinguishable.
CanonicalOperandType CanonicalOperandType::from_type(const quarn_hir::CanonicalType& type,
                                                     TypeId id) {
    using quarn_hir::CanonicalType;
    switch (type.kind()) {
        case CanonicalType::Kind::Integer:
            return of_integer(type.get_if<CanonicalType::Integer>()->kind);
        case CanonicalType::Kind::Bool: return of_kind(Kind::Bool);
        case CanonicalType::Kind::Float: return of_kind(Kind::Float);
        case CanonicalType::Kind::F32: return of_kind(Kind::F32);
        case CanonicalType::Kind::F64: return of_kind(Kind::F64Explicit);
        case CanonicalType::Kind::Pointer:
        case CanonicalType::Kind::Borrow: return of_kind(Kind::Pointer);
        case CanonicalType::Kind::LegacyStr:
        case CanonicalType::Kind::StringView: return of_kind(Kind::String);
        default: return of_other(id);
    }
}

namespace {

std::string_view integer_word(quarn_hir::IntegerType type) {
    using quarn_hir::IntegerType;
    switch (type) {
        case IntegerType::I8: return "I8";
        case IntegerType::U8: return "U8";
        case IntegerType::I16: return "I16";
        case IntegerType::U16: return "U16";
        case IntegerType::I32: return "I32";
        case IntegerType::U32: return "U32";
        case IntegerType::I64: return "I64";
        case IntegerType::U64: return "U64";
        case IntegerType::Usize: return "USIZE";
        case IntegerType::LegacyInt: return "LEGACYINT";
    }
    throw std::logic_error("invalid IntegerType");
}

}  // namespace

// Float and F64Explicit stay distinct in print, as F64 and F64_EXPLICIT. Kind Other has no word of
// its own, so type id 12 prints as TYPE12.
void append_operand_type_text(std::string& out, CanonicalOperandType type) {
    using Kind = CanonicalOperandType::Kind;
    switch (type.kind) {
        case Kind::Integer: out += integer_word(type.integer); return;
        case Kind::Bool: out += "BOOL"; return;
        case Kind::Float: out += "F64"; return;
        case Kind::F32: out += "F32"; return;
        case Kind::F64Explicit: out += "F64_EXPLICIT"; return;
        case Kind::Pointer: out += "PTR"; return;
        case Kind::String: out += "STRING"; return;
        case Kind::Other: {
            out += "TYPE";
            char digits[16];
            const auto end = std::to_chars(digits, digits + sizeof digits, type.type.value).ptr;
            out.append(digits, end);
            return;
        }
    }
    throw std::logic_error("invalid operand type kind");
}

std::string operand_type_text(CanonicalOperandType type) {
    std::string out;
    append_operand_type_text(out, type);
    return out;
}

// Null means that there is no single target, not that control cannot leave: MatchDispatch holds a
// list of arm targets, and callers must walk that separately. Since the tag matches the
// alternative, std::get does not throw inside this noexcept function.
const std::uint64_t* CanonicalOpcode::jump_target() const noexcept {
    switch (tag()) {
        case Tag::Jump: return &std::get<Jump>(node).target;
        case Tag::JumpIfFalse: return &std::get<JumpIfFalse>(node).target;
        case Tag::ResultUnwrap: return &std::get<ResultUnwrap>(node).target;
        case Tag::IterBegin: return &std::get<IterBegin>(node).target;
        case Tag::IterNext: return &std::get<IterNext>(node).target;
        default: return nullptr;
    }
}

// as_const selects the const overload; without it this function would call itself forever. Casting
// const away is valid because the object is not const here.
std::uint64_t* CanonicalOpcode::jump_target() noexcept {
    return const_cast<std::uint64_t*>(std::as_const(*this).jump_target());
}

std::string_view name(CanonicalOpcode::Tag tag) {
    // Entries are found by position, so their order must follow the Tag enumerators. Too many
    // entries fail to compile, but too few leave empty names at the end. Operands are not visible
    // here, so an addition is just BINARY.
    static constexpr std::array<std::string_view, CanonicalOpcode::kCount> names = {
        "CONST_UNIT",    "CONST_I64",    "CONST_SIZE",     "CONST_F64",   "CONST_BOOL",
        "CONST_STRING",  "CONST_BYTES",  "CONST_NULL",     "LOAD_LOCAL",  "LOAD_GLOBAL",
        "FUNCTION",      "MAKE_LIST",    "BINARY",         "UNARY",       "CAST",
        "BITCAST",       "LENGTH",       "CALL_DIRECT",    "CALL_INDIRECT", "INTRINSIC",
        "HOST_CALL",     "FORMAT",       "MAKE_STRUCT",    "MAKE_ENUM",   "RESOLVE_PLACE",
        "READ_PLACE",    "BORROW_PLACE", "STORE_PLACE",    "CLEAR_PLACE", "STORE_LOCAL",
        "STORE_GLOBAL",  "POP",          "JUMP",           "JUMP_IF_FALSE", "RESULT_UNWRAP",
        "ITER_BEGIN",    "ITER_NEXT",    "ITER_END",       "MATCH_DISPATCH", "MATCH_RESTORE",
        "MAKE_CLOSURE",  "RETURN",       "HALT",
    };
    const auto index = static_cast<std::size_t>(tag);
    // Keeps an invalid tag from reading past the table.
    if (index >= names.size()) throw std::logic_error("invalid opcode number");
    return names[index];
}

}  // namespace quarn_bytecode::canonical
