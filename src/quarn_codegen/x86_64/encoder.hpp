// The x86-64 machine-code encoder: one operation per instruction form, each appending one whole
// instruction to a code buffer that never grows past the limit chosen when the encoder is made.
//
// The encoder knows no labels, symbols or sections. A control transfer whose target is not known
// yet is written as a placeholder: its 4-byte displacement field is zero, it is the last four
// bytes of the instruction, and the operation returns the field's offset. The caller later
// patches it (`patch_rel32`, target - (field + 4)) or covers it with a PC-relative relocation
// whose addend is -4.
//
// Every operation appends its whole instruction or nothing: the bytes are composed in a small
// fixed array first, the room is checked, and only then are they appended. After any failure the
// buffer is byte for byte what it was.
//
// Prefix rules, in the order the bytes appear:
// - 66 (operand size) only at Word width, always before REX;
// - REX = 0x40 + 8*W + 4*R + B, written when a bit is set; W at Qword width and in the forms that
//   are 64-bit by definition, R from the register in ModRM.reg, B from the register in ModRM.rm,
//   the memory base or the opcode's low bits; REX.X is never used (no form has an index);
// - at Byte width a plain 0x40 when no bit is set but a byte register operand is 4..7, so that
//   4..7 mean SPL, BPL, SIL, DIL and not AH, CH, DH, BH.
// Memory operands are always [base + disp32] (ModRM mod 10, SIB 24 for RSP/R12, the displacement
// written in full even when it is zero).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_native::x86_64 {

// The sixteen general registers in hardware numbering.
enum class Register : std::uint8_t {
    RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7,
    R8 = 8, R9 = 9, R10 = 10, R11 = 11, R12 = 12, R13 = 13, R14 = 14, R15 = 15,
};

enum class OperandWidth : std::uint8_t { Byte = 0, Word = 1, Dword = 2, Qword = 3 };

// Condition codes, in the order the selector numbers them (not the hardware order).
enum class Condition : std::uint8_t { E, NE, B, BE, A, AE, L, LE, G, GE, P, NP };

// Second opcode byte of the near conditional jump (0F xx) and of SETcc (0F xx).
std::uint8_t jcc_byte(Condition condition);
std::uint8_t setcc_byte(Condition condition);

enum class ShiftKind : std::uint8_t { Shl = 0, Shr = 1, Sar = 2 };

// An XMM register number; only XMM0..XMM7 can be encoded (no REX bit is ever set for them).
using Xmm = std::uint8_t;

struct EncodeError {
    // The instruction (`needed` bytes) does not fit in the `remaining` room.
    struct Capacity {
        std::uint64_t needed = 0;
        std::uint64_t remaining = 0;
        bool operator==(const Capacity&) const = default;
    };
    // An operand combination the form refuses; the text is fixed.
    struct Message {
        std::string_view text;
        bool operator==(const Message&) const = default;
    };
    // A relative displacement outside the signed 32-bit range.
    struct DisplacementOverflow {
        bool operator==(const DisplacementOverflow&) const = default;
    };

    std::variant<Capacity, Message, DisplacementOverflow> value;

    bool operator==(const EncodeError&) const = default;
};

// "encoder capacity needs {} bytes but only {} remain", the message text, or
// "relative displacement does not fit i32".
std::string display(const EncodeError& error);

using EncodeResult = std::expected<void, EncodeError>;
// The offset of a placeholder's 4-byte displacement field.
using FieldResult = std::expected<std::uint64_t, EncodeError>;

struct Encoder {
    std::vector<std::uint8_t> bytes;  // the code so far; its length is where the next one starts
    std::uint64_t limit = 0;          // the largest length the buffer may ever reach

    // An empty encoder with room for min(limit, 4096) bytes reserved.
    static Encoder make(std::uint64_t limit);

    std::uint64_t length() const { return bytes.size(); }
    // The encoded bytes; the encoder is consumed.
    std::vector<std::uint8_t> take_bytes() && { return std::move(bytes); }

    // General-purpose forms. `binary_reg` takes the byte and the full opcode of one ALU pair
    // (00/01 ADD, 08/09 OR, 20/21 AND, 28/29 SUB, 30/31 XOR, 38/39 CMP); `alu_reg_imm` takes the
    // matching ModRM digit (0 ADD, 1 OR, 4 AND, 5 SUB, 6 XOR, 7 CMP). In `binary_reg`, `mov_reg`
    // and `test_reg` the first register goes to ModRM.rm and the second to ModRM.reg.
    EncodeResult binary_reg(std::uint8_t byte_opcode, std::uint8_t full_opcode, Register dst,
                            Register src, OperandWidth width);
    EncodeResult mov_reg(Register dst, Register src, OperandWidth width);
    EncodeResult test_reg(Register first, Register second, OperandWidth width);
    // The low 1, 2 or 4 bytes of the immediate by width (sign-extended by the processor at Qword).
    EncodeResult alu_reg_imm(Register reg, std::int32_t immediate, OperandWidth width,
                             std::uint8_t digit);
    EncodeResult imul_reg(Register dst, Register src, OperandWidth width);
    EncodeResult imul_reg_imm32(Register dst, Register src, std::int32_t immediate,
                                OperandWidth width);
    // DIV (/6) or IDIV (/7) of RDX:RAX (or its narrower halves) by the register.
    EncodeResult div_reg(Register reg, bool is_signed, OperandWidth width);
    EncodeResult neg_reg(Register reg, OperandWidth width);
    EncodeResult not_reg(Register reg, OperandWidth width);
    EncodeResult shift_reg_by_cl(Register reg, ShiftKind kind, OperandWidth width);
    // B8+r imm32 (zero-extended to 64 bits by the processor); REX only as 41 for R8..R15.
    EncodeResult mov_imm32(Register reg, std::uint32_t immediate);
    EncodeResult mov_imm64(Register reg, std::uint64_t immediate);
    EncodeResult add_imm32(Register reg, std::int32_t immediate);
    EncodeResult sub_imm32(Register reg, std::int32_t immediate);
    EncodeResult push(Register reg);
    EncodeResult pop(Register reg);
    EncodeResult lea_base_disp32(Register dst, Register base, std::int32_t displacement);
    EncodeResult mov_reg_from_base_disp32(Register dst, Register base, std::int32_t displacement,
                                          OperandWidth width);
    EncodeResult mov_base_disp32_from_reg(Register base, std::int32_t displacement, Register src,
                                          OperandWidth width);
    EncodeResult movzx_reg_from_base_disp32(Register dst, Register base, std::int32_t displacement,
                                            OperandWidth source_width);
    EncodeResult movzx_byte_to_qword(Register dst, Register src);
    EncodeResult movzx_word_to_qword(Register dst, Register src);
    EncodeResult call_indirect(Register reg);
    // E8 with the displacement itself; outside the signed 32-bit range it is refused.
    EncodeResult call_relative(std::int64_t displacement);
    FieldResult call_relative_placeholder();
    FieldResult jump_relative_placeholder();
    FieldResult jump_if_placeholder(Condition condition);
    FieldResult lea_rip_relative_placeholder(Register dst);
    FieldResult call_rip_relative_placeholder();
    // Writes target - (field + 4) over the 4-byte field at `field`.
    EncodeResult patch_rel32(std::uint64_t field, std::uint64_t target);

    // Sign extensions of the accumulator into RDX: CDQ (EDX:EAX) and CQO (RDX:RAX).
    EncodeResult cdq();
    EncodeResult cqo();
    // SETcc into the low byte of any general register.
    EncodeResult setcc(Condition condition, Register reg);

    // Fixed-byte system, port and stub forms.
    EncodeResult cli();
    EncodeResult sti();
    EncodeResult hlt();
    EncodeResult int3();
    EncodeResult ret();
    EncodeResult pushfq();
    EncodeResult iretq();
    EncodeResult ud2();
    EncodeResult cpuid();
    EncodeResult rdmsr();
    EncodeResult wrmsr();
    EncodeResult syscall();
    EncodeResult in8();
    EncodeResult in16();
    EncodeResult in32();
    EncodeResult out8();
    EncodeResult out16();
    EncodeResult out32();
    EncodeResult invlpg_rax();
    EncodeResult lgdt_rax();
    EncodeResult lidt_rax();
    EncodeResult ltr_ax();
    EncodeResult mov_cr0_rax();
    EncodeResult mov_cr3_rax();
    EncodeResult mov_cr4_rax();
    EncodeResult mov_rax_cr0();
    EncodeResult mov_rax_cr2();
    EncodeResult mov_rax_cr3();
    EncodeResult mov_rax_cr4();
    // INT imm8.
    EncodeResult software_interrupt(std::uint8_t vector);

    // SSE forms on XMM0..XMM7 (a larger number is a caller's fault: std::logic_error).
    // MOVD/MOVQ xmm, r and r, xmm (Dword or Qword).
    EncodeResult mov_xmm_from_gpr(Xmm xmm, Register gpr, OperandWidth width);
    EncodeResult mov_gpr_from_xmm(Register gpr, Xmm xmm, OperandWidth width);
    // UCOMISS (Dword) or UCOMISD (Qword) first, second.
    EncodeResult ucomis(Xmm first, Xmm second, OperandWidth width);
    // Scalar arithmetic: F3 (Dword) or F2 (Qword), 0F, the opcode (58 ADD, 5C SUB, 59 MUL,
    // 5E DIV), ModRM C0 + 8*dst + src.
    EncodeResult sse_scalar(std::uint8_t opcode, Xmm dst, Xmm src, OperandWidth width);

private:
    struct Instruction;
    EncodeResult append(const Instruction& instruction);
    FieldResult append_placeholder(const Instruction& instruction);
};

}  // namespace quarn_native::x86_64
