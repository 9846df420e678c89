/*
 * Turns requests for single x86-64 instructions into machine code bytes in a size-limited buffer.
 * An emitting method builds its instruction in a local Instruction and hands it to append, so the
 * buffer gains a whole instruction or nothing. Jumps, calls and address loads whose target is not
 * yet known are emitted with four zero bytes and return that field's offset, which patch_rel32 can
 * fill once the target offset exists. Unsupported widths, lack of space and displacements beyond
 * 32 bits come back as EncodeError values, while register, condition, shift or digit values out of
 * range throw std::logic_error.
 */
#include "quarn_codegen/x86_64/encoder.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "support/text.hpp"

namespace quarn_native::x86_64 {

namespace {

constexpr std::string_view kImulImmByte = "three-operand imul does not accept byte width";
constexpr std::string_view kImulByte = "two-operand imul does not accept byte width";
constexpr std::string_view kDivByte = "QUARN64 division requires a 16/32/64-bit divisor";
constexpr std::string_view kLoadByte = "byte loads require an explicit extension form";
constexpr std::string_view kMovzxMemoryWidth = "movzx memory source must be byte or word";
constexpr std::string_view kMovzxByteSource = "byte source currently requires AL/CL/DL/BL";
constexpr std::string_view kMovdWidth = "MOVD/MOVQ requires dword or qword";
constexpr std::string_view kUcomisWidth = "UCOMIS requires f32 or f64";
constexpr std::string_view kSseScalarWidth = "scalar SSE requires f32 or f64";
constexpr std::string_view kPatchOutside = "relative patch is outside encoded bytes";

std::unexpected<EncodeError> refuse(std::string_view text) {
    return std::unexpected(EncodeError{EncodeError::Message{text}});
}

std::unexpected<EncodeError> overflow() {
    return std::unexpected(EncodeError{EncodeError::DisplacementOverflow{}});
}

// The enumerator value is used directly as the hardware register number. Without the check, 16
// would shift to 2 in the REX computation and set the index bit instead of the base bit.
unsigned number(Register reg) {
    const auto n = static_cast<unsigned>(reg);
    if (n > 15) throw std::logic_error("x86-64 encoder: general register number above 15");
    return n;
}

// A register number is split in two: the low three bits go into ModRM, SIB or the opcode, the
// fourth into REX. Number 13 gives low bits 5 and high bit 1.
unsigned low3(Register reg) { return number(reg) & 7; }
unsigned high1(Register reg) { return number(reg) >> 3; }

// A byte register operand numbered 4..7 is SPL..DIL only under a REX prefix.
bool needs_byte_rex(Register reg) {
    // Without REX the same four numbers mean AH, CH, DH and BH. Numbers 8 and up are left out
    // because their high bit forces a REX anyway.
    const unsigned n = number(reg);
    return n >= 4 && n <= 7;
}

// The SSE forms emit no REX bit for an XMM operand, and modrm_reg masks to three bits, so XMM8
// would silently become XMM0 without this check.
unsigned xmm_number(Xmm xmm) {
    if (xmm > 7) throw std::logic_error("x86-64 encoder: only XMM0..XMM7 can be encoded");
    return xmm;
}

}  // namespace

// One instruction under construction; the longest form (66, REX, two opcode bytes, ModRM, SIB,
// disp32, imm32) takes 14 bytes.
struct Encoder::Instruction {
    std::array<std::uint8_t, 16> data{};
    std::uint8_t size = 0;

    // There is no bounds check here; a new form must keep its total within the 16 bytes of data.
    void put(std::uint8_t byte) { data[size++] = byte; }
    // Multi-byte values go out low byte first: 0x1234 becomes 34 12.
    void put16(std::uint16_t value) {
        for (int i = 0; i < 2; ++i) put(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void put32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void put64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) put(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    // The 66 prefix at Word width, then REX from W, the register in ModRM.reg (R) and the one in
    // ModRM.rm, the memory base or the opcode (B); a plain 0x40 when no bit is set but
    // `byte_rex` (a byte operand among SPL..DIL).
    void prefixes(OperandWidth width, bool wide, unsigned reg, unsigned rm, bool byte_rex) {
        // The 66 must come first, because the processor honours a REX only directly before the
        // opcode bytes.
        if (width == OperandWidth::Word) put(0x66);
        const bool w = wide || width == OperandWidth::Qword;
        // W is bit 3, R bit 2 and B bit 0. At Qword with reg 9 and rm 4 this gives 8 + 4 + 0, so
        // the prefix is 0x4C. Forms that put an opcode digit in ModRM.reg pass 0 for reg, since a
        // digit never needs R.
        const unsigned bits = (w ? 8u : 0u) | ((reg >> 3) << 2) | (rm >> 3);
        if (bits != 0 || (width == OperandWidth::Byte && byte_rex)) {
            put(static_cast<std::uint8_t>(0x40 | bits));
        }
    }

    // Mod 11 makes both operands registers. Only the low three bits fit here, so prefixes must
    // have been given the same two numbers: reg 9 and rm 4 yield 0xCC.
    void modrm_reg(unsigned reg, unsigned rm) {
        put(static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }

    // [base + disp32]: mod 10, SIB 24 when the base is RSP or R12, the displacement in full.
    void memory(unsigned reg, Register base, std::int32_t displacement) {
        // The 32-bit displacement is written even when it is 0. That keeps bases 5 and 13 regular,
        // since under mod 00 their low bits would select an address without a base register.
        put(static_cast<std::uint8_t>(0x80 | ((reg & 7) << 3) | low3(base)));
        // Low bits 4 in rm announce a SIB byte instead of naming a base. 0x24 means no index and
        // base 4, with REX.B choosing between RSP and R12; base 12 with displacement 8 gives 84 24
        // 08 00 00 00 for reg 0.
        if (low3(base) == 4) put(0x24);
        put32(static_cast<std::uint32_t>(displacement));
    }

    // The immediate of an ALU form: the low 1, 2 or 4 bytes by width.
    void immediate(std::int32_t value, OperandWidth width) {
        // Narrow widths drop the high bits without an error: 300 at Byte width is written as 0x2C.
        // Qword takes the default branch with four bytes, which the processor sign-extends to 64
        // bits.
        const auto bits = static_cast<std::uint32_t>(value);
        switch (width) {
            case OperandWidth::Byte: put(static_cast<std::uint8_t>(bits)); break;
            case OperandWidth::Word: put16(static_cast<std::uint16_t>(bits)); break;
            default: put32(bits); break;
        }
    }
};

// The table is indexed by the numeric value of Condition, so its order must follow the
// enumerators. Reordering either one changes jumps and setcc alike.
std::uint8_t jcc_byte(Condition condition) {
    static constexpr std::array<std::uint8_t, 12> kBytes = {
        0x84, 0x85, 0x82, 0x86, 0x87, 0x83, 0x8C, 0x8E, 0x8F, 0x8D, 0x8A, 0x8B};
    const auto index = static_cast<std::size_t>(condition);
    if (index >= kBytes.size()) throw std::logic_error("x86-64 encoder: unknown condition");
    return kBytes[index];
}

// SETcc and the near Jcc share the condition in their low four bits and differ by 0x10 in the
// second opcode byte, so 0x84 becomes 0x94.
std::uint8_t setcc_byte(Condition condition) {
    return static_cast<std::uint8_t>(jcc_byte(condition) + 0x10);
}

std::string display(const EncodeError& error) {
    // std::visit needs an overload for each alternative of the error, so a new kind of error must
    // get its text here too.
    struct Visitor {
        std::string operator()(const EncodeError::Capacity& c) const {
            return quarn_support::concat("encoder capacity needs ", c.needed, " bytes but only ",
                                         c.remaining, " remain");
        }
        std::string operator()(const EncodeError::Message& m) const { return std::string(m.text); }
        std::string operator()(const EncodeError::DisplacementOverflow&) const {
            return "relative displacement does not fit i32";
        }
    };
    return std::visit(Visitor{}, error.value);
}

Encoder Encoder::make(std::uint64_t limit) {
    Encoder encoder;
    encoder.limit = limit;
    // The reservation is capped at 4096 bytes so that a very large limit does not allocate memory
    // up front. The limit itself is enforced in append.
    encoder.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096)));
    return encoder;
}

EncodeResult Encoder::append(const Instruction& instruction) {
    const std::uint64_t length = bytes.size();
    // The comparison keeps the subtraction from wrapping to a huge value should the buffer already
    // be longer than the limit. With limit 10 and 7 bytes used, a 5-byte instruction fails with
    // needed 5 and remaining 3; an exact fit is accepted.
    const std::uint64_t remaining = length < limit ? limit - length : 0;
    if (instruction.size > remaining) {
        return std::unexpected(EncodeError{EncodeError::Capacity{instruction.size, remaining}});
    }
    bytes.insert(bytes.end(), instruction.data.begin(), instruction.data.begin() + instruction.size);
    return {};
}

// The offset is taken after the append. A six-byte conditional jump starting at 10 leaves the size
// at 16 and returns 12, the value patch_rel32 expects as its field.
FieldResult Encoder::append_placeholder(const Instruction& instruction) {
    if (auto appended = append(instruction); !appended) return std::unexpected(appended.error());
    // The displacement field is always the last four bytes.
    return bytes.size() - 4;
}

// --- General-purpose forms -----------------------------------------------------------------

EncodeResult Encoder::binary_reg(std::uint8_t byte_opcode, std::uint8_t full_opcode, Register dst,
                                 Register src, OperandWidth width) {
    // These opcodes take the source in ModRM.reg and the destination in ModRM.rm, the reverse of
    // imul_reg. A Qword move from register 9 to register 0 becomes 4C 89 C8.
    Instruction in;
    in.prefixes(width, false, number(src), number(dst), needs_byte_rex(dst) || needs_byte_rex(src));
    in.put(width == OperandWidth::Byte ? byte_opcode : full_opcode);
    in.modrm_reg(number(src), number(dst));
    return append(in);
}

EncodeResult Encoder::mov_reg(Register dst, Register src, OperandWidth width) {
    return binary_reg(0x88, 0x89, dst, src, width);
}

// TEST only sets flags from the AND of both operands; neither register changes, and their order
// does not affect the result.
EncodeResult Encoder::test_reg(Register first, Register second, OperandWidth width) {
    return binary_reg(0x84, 0x85, first, second, width);
}

// The digit in ModRM.reg selects the operation, for example 0 for ADD, 5 for SUB and 7 for CMP. At
// Qword the immediate is sign-extended, so a constant such as 0x80000000 cannot be expressed as a
// positive operand.
EncodeResult Encoder::alu_reg_imm(Register reg, std::int32_t immediate, OperandWidth width,
                                  std::uint8_t digit) {
    // modrm_reg masks to three bits, so a digit of 8 would otherwise be encoded as 0 and turn into
    // an ADD.
    if (digit > 7) throw std::logic_error("x86-64 encoder: ModRM digit above 7");
    Instruction in;
    in.prefixes(width, false, 0, number(reg), needs_byte_rex(reg));
    in.put(width == OperandWidth::Byte ? 0x80 : 0x81);
    in.modrm_reg(digit, number(reg));
    in.immediate(immediate, width);
    return append(in);
}

// Here the destination sits in ModRM.reg, so the operands are passed in the opposite order from
// binary_reg. The 0F AF opcode has no byte form.
EncodeResult Encoder::imul_reg(Register dst, Register src, OperandWidth width) {
    if (width == OperandWidth::Byte) return refuse(kImulByte);
    Instruction in;
    in.prefixes(width, false, number(dst), number(src), false);
    in.put(0x0F);
    in.put(0xAF);
    in.modrm_reg(number(dst), number(src));
    return append(in);
}

// Computes dst = src * immediate without reading dst first. The immediate takes two bytes at Word
// and four otherwise, sign-extended at Qword.
EncodeResult Encoder::imul_reg_imm32(Register dst, Register src, std::int32_t immediate,
                                     OperandWidth width) {
    if (width == OperandWidth::Byte) return refuse(kImulImmByte);
    Instruction in;
    in.prefixes(width, false, number(dst), number(src), false);
    in.put(0x69);
    in.modrm_reg(number(dst), number(src));
    in.immediate(immediate, width);
    return append(in);
}

// The dividend is implicit: RDX:RAX at Qword, EDX:EAX at Dword, DX:AX at Word. The caller must
// fill the high half first, by sign extension for signed division or with zero for unsigned. A
// zero divisor or a quotient too large for the width raises a processor exception.
EncodeResult Encoder::div_reg(Register reg, bool is_signed, OperandWidth width) {
    if (width == OperandWidth::Byte) return refuse(kDivByte);
    Instruction in;
    in.prefixes(width, false, 0, number(reg), false);
    in.put(0xF7);
    in.modrm_reg(is_signed ? 7 : 6, number(reg));
    return append(in);
}

namespace {

// The F6/F7 group (NEG /3, NOT /2) and the D2/D3 shift group share one shape.
template <class In>
void unary_group(In& in, std::uint8_t byte_opcode, std::uint8_t full_opcode, unsigned digit,
                 Register reg, OperandWidth width) {
    // The digit stays below 8 and needs no REX.R, hence the 0 for reg; only the operand register
    // can call for a prefix bit.
    in.prefixes(width, false, 0, number(reg), needs_byte_rex(reg));
    in.put(width == OperandWidth::Byte ? byte_opcode : full_opcode);
    in.modrm_reg(digit, number(reg));
}

}  // namespace

EncodeResult Encoder::neg_reg(Register reg, OperandWidth width) {
    Instruction in;
    unary_group(in, 0xF6, 0xF7, 3, reg, width);
    return append(in);
}

EncodeResult Encoder::not_reg(Register reg, OperandWidth width) {
    Instruction in;
    unary_group(in, 0xF6, 0xF7, 2, reg, width);
    return append(in);
}

// The count must already be in CL. The processor uses only its low five bits, or six at Qword, so
// a Dword shift by 32 leaves the value unchanged.
EncodeResult Encoder::shift_reg_by_cl(Register reg, ShiftKind kind, OperandWidth width) {
    unsigned digit = 4;
    switch (kind) {
        case ShiftKind::Shl: digit = 4; break;
        case ShiftKind::Shr: digit = 5; break;
        case ShiftKind::Sar: digit = 7; break;
        default: throw std::logic_error("x86-64 encoder: unknown shift kind");
    }
    Instruction in;
    unary_group(in, 0xD2, 0xD3, digit, reg, width);
    return append(in);
}

// Writing a 32-bit register clears its upper half, so this loads any value up to 0xFFFFFFFF into
// the full register in five or six bytes, against ten for mov_imm64. Negative 64-bit values need
// the longer form.
EncodeResult Encoder::mov_imm32(Register reg, std::uint32_t immediate) {
    Instruction in;
    if (high1(reg)) in.put(0x41);
    in.put(static_cast<std::uint8_t>(0xB8 + low3(reg)));
    in.put32(immediate);
    return append(in);
}

EncodeResult Encoder::mov_imm64(Register reg, std::uint64_t immediate) {
    Instruction in;
    // The register is encoded in the opcode byte, so its high bit goes to REX.B, bit 0. Register 9
    // starts with 49 B9, followed by all eight immediate bytes.
    in.put(static_cast<std::uint8_t>(0x48 | high1(reg)));
    in.put(static_cast<std::uint8_t>(0xB8 + low3(reg)));
    in.put64(immediate);
    return append(in);
}

// Works on the full 64-bit register with a sign-extended immediate, so a negative value subtracts.
// The bytes equal alu_reg_imm at Qword with digit 0, and the length is seven whatever the value.
EncodeResult Encoder::add_imm32(Register reg, std::int32_t immediate) {
    Instruction in;
    in.put(static_cast<std::uint8_t>(0x48 | high1(reg)));
    in.put(0x81);
    in.modrm_reg(0, number(reg));
    in.put32(static_cast<std::uint32_t>(immediate));
    return append(in);
}

EncodeResult Encoder::sub_imm32(Register reg, std::int32_t immediate) {
    Instruction in;
    in.put(static_cast<std::uint8_t>(0x48 | high1(reg)));
    in.put(0x81);
    // Digit 5 selects SUB; apart from it the encoding matches add_imm32.
    in.modrm_reg(5, number(reg));
    in.put32(static_cast<std::uint32_t>(immediate));
    return append(in);
}

// PUSH works on 64 bits by default and needs no REX.W. Only registers 8 to 15 take a prefix,
// making the instruction two bytes instead of one.
EncodeResult Encoder::push(Register reg) {
    Instruction in;
    if (high1(reg)) in.put(0x41);
    in.put(static_cast<std::uint8_t>(0x50 + low3(reg)));
    return append(in);
}

EncodeResult Encoder::pop(Register reg) {
    Instruction in;
    if (high1(reg)) in.put(0x41);
    in.put(static_cast<std::uint8_t>(0x58 + low3(reg)));
    return append(in);
}

// Computes the address without reading memory and, unlike add_imm32, leaves the flags alone, so it
// can stand between a comparison and its branch.
EncodeResult Encoder::lea_base_disp32(Register dst, Register base, std::int32_t displacement) {
    Instruction in;
    in.prefixes(OperandWidth::Qword, true, number(dst), number(base), false);
    in.put(0x8D);
    in.memory(number(dst), base, displacement);
    return append(in);
}

// A Dword load clears the upper half of dst, while a Word load keeps the upper 48 bits. For a
// clean zero-extended word use movzx_reg_from_base_disp32.
EncodeResult Encoder::mov_reg_from_base_disp32(Register dst, Register base,
                                               std::int32_t displacement, OperandWidth width) {
    if (width == OperandWidth::Byte) return refuse(kLoadByte);
    Instruction in;
    in.prefixes(width, false, number(dst), number(base), false);
    in.put(0x8B);
    in.memory(number(dst), base, displacement);
    return append(in);
}

// Exactly the bytes of the width are written, so unlike the load this accepts Byte. The stored
// register is in ModRM.reg, the base in ModRM.rm.
EncodeResult Encoder::mov_base_disp32_from_reg(Register base, std::int32_t displacement,
                                               Register src, OperandWidth width) {
    Instruction in;
    // Only the stored register decides the plain REX; the base is an address register.
    in.prefixes(width, false, number(src), number(base), needs_byte_rex(src));
    in.put(width == OperandWidth::Byte ? 0x88 : 0x89);
    in.memory(number(src), base, displacement);
    return append(in);
}

EncodeResult Encoder::movzx_reg_from_base_disp32(Register dst, Register base,
                                                 std::int32_t displacement,
                                                 OperandWidth source_width) {
    // A Dword source needs no MOVZX, since a plain Dword load already zero-extends to 64 bits.
    if (source_width != OperandWidth::Byte && source_width != OperandWidth::Word) {
        return refuse(kMovzxMemoryWidth);
    }
    Instruction in;
    in.prefixes(OperandWidth::Qword, true, number(dst), number(base), false);
    in.put(0x0F);
    in.put(source_width == OperandWidth::Byte ? 0xB6 : 0xB7);
    in.memory(number(dst), base, displacement);
    return append(in);
}

EncodeResult Encoder::movzx_byte_to_qword(Register dst, Register src) {
    // Only register numbers 0 to 3 are accepted as source; a byte held elsewhere has to be moved
    // into one of them first.
    if (number(src) >= 4) return refuse(kMovzxByteSource);
    Instruction in;
    in.prefixes(OperandWidth::Qword, true, number(dst), number(src), false);
    in.put(0x0F);
    in.put(0xB6);
    in.modrm_reg(number(dst), number(src));
    return append(in);
}

// Takes any general register as source, since word operands have no high-byte aliases that depend
// on REX.
EncodeResult Encoder::movzx_word_to_qword(Register dst, Register src) {
    Instruction in;
    in.prefixes(OperandWidth::Qword, true, number(dst), number(src), false);
    in.put(0x0F);
    in.put(0xB7);
    in.modrm_reg(number(dst), number(src));
    return append(in);
}

// Digit 2 of FF is the near call through a register. The REX byte is always present, so the length
// is three bytes for any register: number 11 gives 49 FF D3.
EncodeResult Encoder::call_indirect(Register reg) {
    Instruction in;
    in.put(static_cast<std::uint8_t>(0x48 | high1(reg)));
    in.put(0xFF);
    in.modrm_reg(2, number(reg));
    return append(in);
}

// The displacement counts from the end of the five-byte call: 0 reaches the next instruction and
// -5 the call itself. The 64-bit parameter lets an out-of-range distance be reported instead of
// truncated.
EncodeResult Encoder::call_relative(std::int64_t displacement) {
    if (displacement < std::numeric_limits<std::int32_t>::min() ||
        displacement > std::numeric_limits<std::int32_t>::max()) {
        return overflow();
    }
    Instruction in;
    in.put(0xE8);
    in.put32(static_cast<std::uint32_t>(static_cast<std::int32_t>(displacement)));
    return append(in);
}

// The field begins one byte after the start of the instruction. Until it is filled, the zero
// displacement calls the instruction that follows.
FieldResult Encoder::call_relative_placeholder() {
    Instruction in;
    in.put(0xE8);
    in.put32(0);
    return append_placeholder(in);
}

// The four-byte form is used for near targets too, so the jump is five bytes long whatever the
// distance, and patching it never moves later code.
FieldResult Encoder::jump_relative_placeholder() {
    Instruction in;
    in.put(0xE9);
    in.put32(0);
    return append_placeholder(in);
}

FieldResult Encoder::jump_if_placeholder(Condition condition) {
    Instruction in;
    in.put(0x0F);
    in.put(jcc_byte(condition));
    in.put32(0);
    return append_placeholder(in);
}

FieldResult Encoder::lea_rip_relative_placeholder(Register dst) {
    Instruction in;
    // The register is in ModRM.reg here, so its high bit belongs in REX.R, bit 2, not bit 0 as in
    // the immediate moves. Register 9 gives 4C 8D 0D.
    in.put(static_cast<std::uint8_t>(0x48 | (high1(dst) << 2)));
    in.put(0x8D);
    // Mod 00 with rm 5 selects an address relative to the next instruction, which is the end of
    // the displacement field.
    in.put(static_cast<std::uint8_t>(0x05 | (low3(dst) << 3)));
    in.put32(0);
    return append_placeholder(in);
}

// The displacement locates an eight-byte pointer in memory, and the call goes to the address
// stored there, not to the location itself.
FieldResult Encoder::call_rip_relative_placeholder() {
    Instruction in;
    in.put(0xFF);
    in.put(0x15);
    in.put32(0);
    return append_placeholder(in);
}

// Writes target minus the end of the field, both as buffer offsets. With the field at 11 the end
// is 15: target 40 stores 25, target 0 stores -15. The target is not checked against the buffer
// size, and a failed patch leaves the bytes unchanged.
EncodeResult Encoder::patch_rel32(std::uint64_t field, std::uint64_t target) {
    // Guards the addition below: a field of 2^64 - 2 would wrap to an end of 2 and could pass the
    // bounds test.
    if (field > std::numeric_limits<std::uint64_t>::max() - 4) return overflow();
    const std::uint64_t end = field + 4;
    if (end > bytes.size()) return refuse(kPatchOutside);
    const auto signed_target = static_cast<std::int64_t>(target);
    if (signed_target < 0) return overflow();
    // Both are below 2^63 here (the end lies inside a buffer), so the difference cannot wrap.
    const std::int64_t value = signed_target - static_cast<std::int64_t>(end);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return overflow();
    }
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(field) + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return {};
}

// Copies the sign of EAX into all of EDX, which prepares the dividend for a signed Dword div_reg
// and destroys the old EDX.
EncodeResult Encoder::cdq() {
    Instruction in;
    in.put(0x99);
    return append(in);
}

// The 64-bit counterpart of cdq: the sign of RAX fills RDX ahead of a signed Qword division.
EncodeResult Encoder::cqo() {
    Instruction in;
    in.put(0x48);
    in.put(0x99);
    return append(in);
}

// Writes 0 or 1 to the low byte only, so the remaining bits of the register keep their old content
// until widened. movzx_byte_to_qword does that, but only for registers 0 to 3.
EncodeResult Encoder::setcc(Condition condition, Register reg) {
    Instruction in;
    in.prefixes(OperandWidth::Byte, false, 0, number(reg), needs_byte_rex(reg));
    in.put(0x0F);
    in.put(setcc_byte(condition));
    in.modrm_reg(0, number(reg));
    return append(in);
}

// --- Fixed-byte forms ----------------------------------------------------------------------

#define QUARN_FIXED_FORM(name, ...)                                   \
    EncodeResult Encoder::name() {                                    \
        Instruction in;                                               \
        for (const std::uint8_t byte : {__VA_ARGS__}) in.put(byte);   \
        return append(in);                                            \
    }

// Operands of these forms are fixed registers the caller must load first: the port in DX, the MSR
// number in ECX with its value in EDX:EAX, addresses and control register values in RAX. Some
// overwrite more than their result suggests: CPUID replaces EAX, EBX, ECX and EDX, and SYSCALL
// replaces RCX and R11.
QUARN_FIXED_FORM(cli, 0xFA)                    // cli
QUARN_FIXED_FORM(sti, 0xFB)                    // sti
QUARN_FIXED_FORM(hlt, 0xF4)                    // hlt
QUARN_FIXED_FORM(int3, 0xCC)                   // int3
QUARN_FIXED_FORM(ret, 0xC3)                    // ret
QUARN_FIXED_FORM(pushfq, 0x9C)                 // pushfq
QUARN_FIXED_FORM(iretq, 0x48, 0xCF)            // iretq
QUARN_FIXED_FORM(ud2, 0x0F, 0x0B)              // ud2
QUARN_FIXED_FORM(cpuid, 0x0F, 0xA2)            // cpuid
QUARN_FIXED_FORM(rdmsr, 0x0F, 0x32)            // rdmsr
QUARN_FIXED_FORM(wrmsr, 0x0F, 0x30)            // wrmsr
QUARN_FIXED_FORM(syscall, 0x0F, 0x05)          // syscall
QUARN_FIXED_FORM(in8, 0xEC)                    // in al, dx
QUARN_FIXED_FORM(in16, 0x66, 0xED)             // in ax, dx
QUARN_FIXED_FORM(in32, 0xED)                   // in eax, dx
QUARN_FIXED_FORM(out8, 0xEE)                   // out dx, al
QUARN_FIXED_FORM(out16, 0x66, 0xEF)            // out dx, ax
QUARN_FIXED_FORM(out32, 0xEF)                  // out dx, eax
QUARN_FIXED_FORM(invlpg_rax, 0x0F, 0x01, 0x38) // invlpg [rax]
QUARN_FIXED_FORM(lgdt_rax, 0x0F, 0x01, 0x10)   // lgdt [rax]
QUARN_FIXED_FORM(lidt_rax, 0x0F, 0x01, 0x18)   // lidt [rax]
QUARN_FIXED_FORM(ltr_ax, 0x0F, 0x00, 0xD8)     // ltr ax
QUARN_FIXED_FORM(mov_cr0_rax, 0x0F, 0x22, 0xC0)  // mov cr0, rax
QUARN_FIXED_FORM(mov_cr3_rax, 0x0F, 0x22, 0xD8)  // mov cr3, rax
QUARN_FIXED_FORM(mov_cr4_rax, 0x0F, 0x22, 0xE0)  // mov cr4, rax
QUARN_FIXED_FORM(mov_rax_cr0, 0x0F, 0x20, 0xC0)  // mov rax, cr0
QUARN_FIXED_FORM(mov_rax_cr2, 0x0F, 0x20, 0xD0)  // mov rax, cr2
QUARN_FIXED_FORM(mov_rax_cr3, 0x0F, 0x20, 0xD8)  // mov rax, cr3
QUARN_FIXED_FORM(mov_rax_cr4, 0x0F, 0x20, 0xE0)  // mov rax, cr4

#undef QUARN_FIXED_FORM

EncodeResult Encoder::software_interrupt(std::uint8_t vector) {
    // The form is two bytes for every vector, so vector 3 becomes CD 03 and not the single byte of
    // int3.
    Instruction in;
    in.put(0xCD);
    in.put(vector);
    return append(in);
}

// --- SSE forms -----------------------------------------------------------------------------

namespace {

// MOVD/MOVQ between an XMM register and a general register: 66, REX (W at Qword, B for R8..R15)
// between 66 and 0F, then 0F and the opcode.
template <class In>
void movd_movq(In& in, std::uint8_t opcode, Xmm xmm, Register gpr, OperandWidth width) {
    // The XMM register is in ModRM.reg for both directions; the opcode alone decides which side is
    // written. The 66 belongs to the instruction at either width, so prefixes, which adds it only
    // at Word, does not fit. XMM1 from register 8 at Qword with 6E gives 66 49 0F 6E C8.
    const unsigned x = xmm_number(xmm);
    in.put(0x66);
    const unsigned bits = (width == OperandWidth::Qword ? 8u : 0u) | high1(gpr);
    if (bits != 0) in.put(static_cast<std::uint8_t>(0x40 | bits));
    in.put(0x0F);
    in.put(opcode);
    in.modrm_reg(x, number(gpr));
}

// Dword stands for f32 and Qword for f64 in the SSE forms.
bool is_float_width(OperandWidth width) {
    return width == OperandWidth::Dword || width == OperandWidth::Qword;
}

}  // namespace

// Copies the raw bits without numeric conversion and clears the rest of the XMM register.
EncodeResult Encoder::mov_xmm_from_gpr(Xmm xmm, Register gpr, OperandWidth width) {
    if (!is_float_width(width)) return refuse(kMovdWidth);
    Instruction in;
    movd_movq(in, 0x6E, xmm, gpr, width);
    return append(in);
}

// Also a raw bit copy; at Dword the upper half of the general register is cleared.
EncodeResult Encoder::mov_gpr_from_xmm(Register gpr, Xmm xmm, OperandWidth width) {
    if (!is_float_width(width)) return refuse(kMovdWidth);
    Instruction in;
    movd_movq(in, 0x7E, xmm, gpr, width);
    return append(in);
}

// Sets ZF, PF and CF as an unsigned comparison of first with second would. If either is NaN all
// three are set, so a test for equality must also look at parity.
EncodeResult Encoder::ucomis(Xmm first, Xmm second, OperandWidth width) {
    if (!is_float_width(width)) return refuse(kUcomisWidth);
    const unsigned a = xmm_number(first), b = xmm_number(second);
    Instruction in;
    // Here 66 selects f64 and no prefix means f32, unlike the F2 and F3 pair used by sse_scalar.
    if (width == OperandWidth::Qword) in.put(0x66);
    in.put(0x0F);
    in.put(0x2E);
    in.modrm_reg(a, b);
    return append(in);
}

// The opcode is passed through unchecked and picks the operation, for example 0x58 for addition or
// 0x5E for division. dst is the left operand and receives the result, so for a subtraction or
// division the order matters.
EncodeResult Encoder::sse_scalar(std::uint8_t opcode, Xmm dst, Xmm src, OperandWidth width) {
    if (!is_float_width(width)) return refuse(kSseScalarWidth);
    const unsigned d = xmm_number(dst), s = xmm_number(src);
    Instruction in;
    in.put(width == OperandWidth::Dword ? 0xF3 : 0xF2);
    in.put(0x0F);
    in.put(opcode);
    in.modrm_reg(d, s);
    return append(in);
}

}  // namespace quarn_native::x86_64
