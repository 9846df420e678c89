// The 32-bit x86 machine-code encoder shared by the i686 code generator and the i686 linker's stubs.
//
// An `Encoder` appends the byte form of one named instruction per call to a growing buffer that
// never passes the byte limit fixed when it is made. Every operation either appends exactly its
// bytes and succeeds, or appends nothing and returns an `EncoderError`; after a failure the
// encoder is unchanged and stays usable. Operand errors are reported before the limit is tested.
// Jumps name `Label`s; `finish` resolves every jump's rel32 field once the code is complete.
//
// Each instruction has one fixed form: immediates are always 32 bits (the 6-byte `81 /n imm32`
// form, never an 8-bit immediate), jumps always rel32, and the memory operand picks the shortest
// displacement (none, 8 or 32 bits) that holds its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_native::x86 {

// A general register, by its hardware number.
enum class Register : std::uint8_t { Eax = 0, Ecx = 1, Edx = 2, Ebx = 3, Esp = 4, Ebp = 5, Esi = 6, Edi = 7 };

enum class OperandWidth : std::uint8_t { Byte = 0, Word = 1, Dword = 2 };

enum class Extension : std::uint8_t { Zero = 0, Sign = 1 };

// A jump target, issued by the encoder in increasing order from 0.
struct Label {
    std::uint32_t number = 0;
    friend auto operator<=>(const Label&, const Label&) = default;
};

// An index register with its scale exponent (0 to 3 for ×1, ×2, ×4, ×8).
struct ScaledIndex {
    Register index = Register::Eax;
    std::uint8_t scale = 0;
};

// base + index × 2^scale + displacement; there is always a base register.
struct MemoryOperand {
    Register base = Register::Eax;
    std::optional<ScaledIndex> index;
    std::int32_t displacement = 0;
};

// The kind of a jump fixup that is not a conditional jump.
inline constexpr std::uint8_t kUnconditionalJump = 17;

// One recorded jump, resolved by `finish`.
struct JumpFixup {
    std::size_t origin = 0;        // offset of the jump's first byte
    std::size_t field_offset = 0;  // offset of its rel32 field
    Label label;
    std::uint8_t kind = 0;         // condition code 0 to 15, or kUnconditionalJump
};

// One resolved jump.
struct FixupTrace {
    std::uint32_t origin = 0;
    std::uint32_t field_offset = 0;
    Label label;
    std::uint32_t target = 0;
    std::int32_t rel32 = 0;
    std::uint8_t kind = 0;
};

struct EncodedCode {
    std::vector<std::uint8_t> bytes;
    std::vector<FixupTrace> traces;  // one per jump, in emission order
};

// The failures, in their fixed order.
namespace encoder_error {
struct InvalidRegister { std::uint8_t number = 0; };
struct InvalidByteRegister { Register reg = Register::Eax; };
struct InvalidIndexRegister { Register reg = Register::Eax; };
struct InvalidLoadExtension { OperandWidth width = OperandWidth::Byte; std::optional<Extension> extension; };
struct InvalidExtensionWidth { OperandWidth width = OperandWidth::Byte; };
struct BufferOverflow { std::uint64_t limit = 0; std::uint64_t attempted_len = 0; };
struct LabelSpaceExhausted {};
struct UnknownLabel { Label label; };
struct DuplicateLabel { Label label; };
struct UnboundLabel { Label label; };
struct OffsetOutOfRange { std::uint64_t offset = 0; };
struct Rel32OutOfRange { Label target; std::uint64_t origin = 0; std::uint64_t destination = 0; };
}  // namespace encoder_error

using EncoderError = std::variant<encoder_error::InvalidRegister, encoder_error::InvalidByteRegister,
                                  encoder_error::InvalidIndexRegister, encoder_error::InvalidLoadExtension,
                                  encoder_error::InvalidExtensionWidth, encoder_error::BufferOverflow,
                                  encoder_error::LabelSpaceExhausted, encoder_error::UnknownLabel,
                                  encoder_error::DuplicateLabel, encoder_error::UnboundLabel,
                                  encoder_error::OffsetOutOfRange, encoder_error::Rel32OutOfRange>;

// "Eax" … "Edi"; "Byte", "Word", "Dword"; "Zero", "Sign"; "Label(3)".
std::string_view debug_text(Register reg);
std::string_view debug_text(OperandWidth width);
std::string_view debug_text(Extension extension);
std::string debug_text(Label label);

// The message of a failure, as "unknown label L5".
std::string error_text(const EncoderError& error);
// The failure as the variant name and its payload, as "BufferOverflow { limit: 256, attempted_len: 257 }".
std::string debug_text(const EncoderError& error);

// The register with hardware number `number`; anything above 7 is `InvalidRegister`.
std::expected<Register, EncoderError> register_from_number(std::uint8_t number);

// Appends the ModRM byte, optional SIB byte and optional displacement of `memory` with
// `reg_field` in the ModRM reg field. Fails only with `InvalidIndexRegister` (index ESP), and then
// appends nothing.
std::expected<void, EncoderError> encode_memory_operand(std::vector<std::uint8_t>& out, std::uint8_t reg_field,
                                                        const MemoryOperand& memory);

class Encoder {
public:
    using Result = std::expected<void, EncoderError>;
    // Offset of a 4-byte field left for a relocation.
    using FieldResult = std::expected<std::size_t, EncoderError>;

    // An empty encoder whose code may reach `byte_limit` bytes; nothing is reserved in advance.
    static Encoder make(std::uint64_t byte_limit);

    // Labels and results.
    std::expected<Label, EncoderError> new_label();
    Result bind_label(Label label);
    std::expected<EncodedCode, EncoderError> finish() &&;

    // Jumps and calls. `cc` is an x86 condition code, 0 to 15.
    Result jump(Label label);
    Result jump_if(std::uint8_t cc, Label label);
    FieldResult call_rel32_placeholder();
    Result call_reg(Register reg);
    FieldResult far_jump_imm32_placeholder(std::uint16_t selector);
    Result ret();
    Result iretd();
    Result software_interrupt(std::uint8_t vector);
    Result int3();

    // destination := destination op source.
    Result add_reg_reg(Register destination, Register source);
    Result or_reg_reg(Register destination, Register source);
    Result and_reg_reg(Register destination, Register source);
    Result sub_reg_reg(Register destination, Register source);
    Result xor_reg_reg(Register destination, Register source);

    // reg op imm32, always the 6-byte form.
    Result add_reg_imm32(Register reg, std::uint32_t imm);
    Result and_reg_imm32(Register reg, std::uint32_t imm);
    Result sub_reg_imm32(Register reg, std::uint32_t imm);
    Result cmp_reg_imm32(Register reg, std::uint32_t imm);

    // Moves.
    Result mov_reg_imm32(Register reg, std::uint32_t imm);
    Result mov_ax_imm16(std::uint16_t imm);
    Result mov_ebp_disp32_from_reg(std::int32_t displacement, Register reg);
    Result mov_reg_from_ebp_disp32(Register reg, std::int32_t displacement);
    Result lea_reg_from_memory(Register reg, const MemoryOperand& memory);
    Result mov_memory_imm32(const MemoryOperand& memory, std::uint32_t imm);
    // A `Byte` store takes AL, CL, DL or BL only.
    Result mov_memory_from_reg(const MemoryOperand& memory, Register reg, OperandWidth width);
    // `Byte` and `Word` loads need an extension, `Dword` loads take none.
    Result mov_reg_from_memory(Register reg, const MemoryOperand& memory, OperandWidth width,
                               std::optional<Extension> extension);

    // Stack and flags.
    Result push_reg(Register reg);
    Result pop_reg(Register reg);
    Result pushfd();
    Result popad();

    // System instructions.
    Result cli();
    Result sti();
    Result hlt();
    Result cdq();
    Result lgdt(const MemoryOperand& memory);
    Result lidt(const MemoryOperand& memory);
    Result invlpg(const MemoryOperand& memory);
    Result ltr_ax();
    Result mov_eax_cr0();
    Result mov_eax_cr2();
    Result mov_eax_cr3();
    Result mov_cr0_eax();
    Result mov_cr3_eax();
    // DS, ES, FS, GS and SS from AX, as one operation.
    Result load_data_segments_from_ax();

    // Port and string instructions.
    Result in_al_dx();
    Result in_ax_dx();
    Result in_eax_dx();
    Result out_dx_al();
    Result out_dx_ax();
    Result out_dx_eax();
    Result rep_movsb();
    Result rep_stosb();

    // One instruction the code generator writes out by hand, under the same limit rule.
    Result raw(std::span<const std::uint8_t> instruction);
    Result raw(std::initializer_list<std::uint8_t> instruction);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const std::vector<JumpFixup>& fixups() const { return fixups_; }
    const std::map<Label, std::size_t>& labels() const { return labels_; }
    std::uint64_t byte_limit() const { return byte_limit_; }
    std::uint32_t label_count() const { return label_count_; }

private:
    explicit Encoder(std::uint64_t byte_limit) : byte_limit_(byte_limit) {}

    Result append(std::span<const std::uint8_t> instruction);
    Result append_byte(std::uint8_t byte);
    Result fits(std::size_t length) const;
    Result memory_form(std::initializer_list<std::uint8_t> opcode, std::uint8_t reg_field,
                       const MemoryOperand& memory, std::optional<std::uint32_t> imm32 = std::nullopt);
    Result known_label(Label label) const;
    Result jump_form(std::initializer_list<std::uint8_t> opcode, Label label, std::uint8_t kind);

    std::vector<std::uint8_t> bytes_;
    std::vector<JumpFixup> fixups_;
    std::uint64_t byte_limit_ = 0;
    std::map<Label, std::size_t> labels_;
    std::uint32_t label_count_ = 0;
};

}  // namespace quarn_native::x86
