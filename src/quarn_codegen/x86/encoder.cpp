/*
 * Encodes 32-bit x86 instructions into a growing byte buffer and resolves jumps to labels once all
 * the code has been emitted. Each instruction method builds its bytes in full and hands them over
 * in one append, which tests the byte limit first, so a failed call leaves the buffer as it was.
 * Jumps go out with a zero rel32 field plus a fixup record, and bind_label ties a label to the
 * current length. finish then consumes the encoder, patches each recorded field and returns the
 * bytes with one trace per fixup. Failures that depend on input come back as EncoderError values,
 * which error_text and debug_text turn into strings, while enum or condition values out of range
 * throw std::logic_error.
 */
#include "quarn_codegen/x86/encoder.hpp"

#include <array>
#include <limits>
#include <stdexcept>

namespace quarn_native::x86 {

namespace {

using namespace encoder_error;

std::uint8_t number(Register reg) {
    return static_cast<std::uint8_t>(reg);
}

// The bytes of one instruction, built whole before the limit test. No form here is longer than
// 11 bytes (opcode 2, ModRM, SIB, disp32, imm32).
struct InstructionBytes {
    std::array<std::uint8_t, 16> data{};
    std::size_t size = 0;

    // There is no bounds check here, so a new instruction form has to fit the 16-byte array.
    void push(std::uint8_t byte) { data[size++] = byte; }
    // Low byte first, as x86 stores immediates: 0x1234 goes out as 34 12.
    void push16(std::uint16_t value) {
        push(static_cast<std::uint8_t>(value));
        push(static_cast<std::uint8_t>(value >> 8));
    }
    void push32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) push(static_cast<std::uint8_t>(value >> shift));
    }
    // The view points into this object, so it must be used before the object dies. Calling it on a
    // temporary inside an append(...) argument is fine, because the temporary lives to the end of
    // that full expression.
    std::span<const std::uint8_t> span() const { return {data.data(), size}; }
};

// ModRM, SIB and displacement of a memory operand.
std::expected<void, EncoderError> memory_operand(InstructionBytes& out, std::uint8_t reg_field,
                                                 const MemoryOperand& memory) {
    // Index number 4 in a SIB byte means "no index", so Esp cannot be encoded there. Testing this
    // before the first push leaves out unchanged on failure.
    if (memory.index && memory.index->index == Register::Esp) return std::unexpected(InvalidIndexRegister{Register::Esp});
    const std::int32_t d = memory.displacement;
    const bool disp8 = d >= -128 && d <= 127;
    // Mod 0 means no displacement, 1 a signed byte and 2 four bytes. With mod 0, base number 5
    // (Ebp) is read as "disp32 and no base", so [ebp] has to be written as [ebp+0] with a zero
    // byte.
    const std::uint8_t mod = !disp8 ? 2 : (d != 0 || memory.base == Register::Ebp) ? 1 : 0;
    const std::uint8_t base = number(memory.base) & 7;
    // An rm of 4 announces a SIB byte, which then carries the real base.
    const std::uint8_t rm = memory.index ? 4 : base;
    out.push(static_cast<std::uint8_t>(mod << 6 | (reg_field & 7) << 3 | rm));
    if (memory.index) {
        // The scale is the two-bit exponent of the multiplier: 0 to 3 stand for 1, 2, 4 and 8.
        // Larger values are cut down by the mask and not reported.
        out.push(static_cast<std::uint8_t>((memory.index->scale & 3) << 6 | (number(memory.index->index) & 7) << 3 | base));
    } else if (memory.base == Register::Esp) {
        // Esp shares number 4 with the SIB marker, so a plain Esp base needs a SIB byte too: 0x24
        // is index 4 (none) with base 4.
        out.push(0x24);
    }
    if (mod == 1) out.push(static_cast<std::uint8_t>(d));
    if (mod == 2) out.push32(static_cast<std::uint32_t>(d));
    return {};
}

// Short form for error_text, such as L3; the debug_text overload for the same label gives
// Label(3).
std::string label_text(Label label) {
    return "L" + std::to_string(label.number);
}

std::string extension_text(std::optional<Extension> extension) {
    if (!extension) return "None";
    return "Some(" + std::string(debug_text(*extension)) + ")";
}

}  // namespace

// Names are listed in hardware number order, the same numbers the encoder puts into ModRM, SIB and
// opcode bytes. The mask keeps the lookup inside the table for any enum value.
std::string_view debug_text(Register reg) {
    static constexpr std::array<std::string_view, 8> kNames = {"Eax", "Ecx", "Edx", "Ebx", "Esp", "Ebp", "Esi", "Edi"};
    return kNames[number(reg) & 7];
}

std::string_view debug_text(OperandWidth width) {
    switch (width) {
        case OperandWidth::Byte: return "Byte";
        case OperandWidth::Word: return "Word";
        case OperandWidth::Dword: return "Dword";
    }
    // Reached only by a value cast from outside the three enumerators. The switch has no default,
    // so compilers that warn about unhandled enumerators can flag a newly added width.
    throw std::logic_error("operand width out of range");
}

std::string_view debug_text(Extension extension) {
    return extension == Extension::Zero ? "Zero" : "Sign";
}

std::string debug_text(Label label) {
    return "Label(" + std::to_string(label.number) + ")";
}

// Builds the readable message by visiting whichever alternative the variant holds. The if
// constexpr chain is settled at compile time for each alternative, so every branch touches only
// fields that its own type has.
std::string error_text(const EncoderError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InvalidRegister>) {
                return "invalid i686 register " + std::to_string(e.number);
            } else if constexpr (std::is_same_v<E, InvalidByteRegister>) {
                return "register " + std::string(debug_text(e.reg)) + " has no encodable low byte";
            } else if constexpr (std::is_same_v<E, InvalidIndexRegister>) {
                return "register " + std::string(debug_text(e.reg)) + " cannot be a SIB index";
            } else if constexpr (std::is_same_v<E, InvalidLoadExtension>) {
                return "invalid " + extension_text(e.extension) + " extension for " + std::string(debug_text(e.width)) +
                       " memory load";
            } else if constexpr (std::is_same_v<E, InvalidExtensionWidth>) {
                return "cannot extend a " + std::string(debug_text(e.width)) + " register operand";
            } else if constexpr (std::is_same_v<E, BufferOverflow>) {
                return "machine-code buffer limit " + std::to_string(e.limit) + " exceeded by length " +
                       std::to_string(e.attempted_len);
            } else if constexpr (std::is_same_v<E, LabelSpaceExhausted>) {
                return "i686 label space exhausted";
            } else if constexpr (std::is_same_v<E, UnknownLabel>) {
                return "unknown label " + label_text(e.label);
            } else if constexpr (std::is_same_v<E, DuplicateLabel>) {
                return "duplicate binding for label " + label_text(e.label);
            } else if constexpr (std::is_same_v<E, UnboundLabel>) {
                return "unbound label " + label_text(e.label);
            } else if constexpr (std::is_same_v<E, OffsetOutOfRange>) {
                return "machine-code offset " + std::to_string(e.offset) + " exceeds u32";
            } else {
                // The last branch takes whatever is left over, so this assertion stops the build
                // if an alternative is added to EncoderError without a branch of its own.
                static_assert(std::is_same_v<E, Rel32OutOfRange>);
                return "rel32 target " + label_text(e.target) + " from " + std::to_string(e.origin) + " to " +
                       std::to_string(e.destination) + " is out of range";
            }
        },
        error);
}

// Structured counterpart of error_text that shows type and field names, for example BufferOverflow
// { limit: 10, attempted_len: 11 }. A new error alternative needs a branch in both functions.
std::string debug_text(const EncoderError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InvalidRegister>) {
                return "InvalidRegister(" + std::to_string(e.number) + ")";
            } else if constexpr (std::is_same_v<E, InvalidByteRegister>) {
                return "InvalidByteRegister(" + std::string(debug_text(e.reg)) + ")";
            } else if constexpr (std::is_same_v<E, InvalidIndexRegister>) {
                return "InvalidIndexRegister(" + std::string(debug_text(e.reg)) + ")";
            } else if constexpr (std::is_same_v<E, InvalidLoadExtension>) {
                return "InvalidLoadExtension { width: " + std::string(debug_text(e.width)) +
                       ", extension: " + extension_text(e.extension) + " }";
            } else if constexpr (std::is_same_v<E, InvalidExtensionWidth>) {
                return "InvalidExtensionWidth(" + std::string(debug_text(e.width)) + ")";
            } else if constexpr (std::is_same_v<E, BufferOverflow>) {
                return "BufferOverflow { limit: " + std::to_string(e.limit) +
                       ", attempted_len: " + std::to_string(e.attempted_len) + " }";
            } else if constexpr (std::is_same_v<E, LabelSpaceExhausted>) {
                return "LabelSpaceExhausted";
            } else if constexpr (std::is_same_v<E, UnknownLabel>) {
                return "UnknownLabel(" + debug_text(e.label) + ")";
            } else if constexpr (std::is_same_v<E, DuplicateLabel>) {
                return "DuplicateLabel(" + debug_text(e.label) + ")";
            } else if constexpr (std::is_same_v<E, UnboundLabel>) {
                return "UnboundLabel(" + debug_text(e.label) + ")";
            } else if constexpr (std::is_same_v<E, OffsetOutOfRange>) {
                return "OffsetOutOfRange(" + std::to_string(e.offset) + ")";
            } else {
                static_assert(std::is_same_v<E, Rel32OutOfRange>);
                return "Rel32OutOfRange { target: " + debug_text(e.target) + ", origin: " + std::to_string(e.origin) +
                       ", destination: " + std::to_string(e.destination) + " }";
            }
        },
        error);
}

// Range check for raw register numbers. Several forms add the number straight to an opcode, so an
// 8 would change the instruction itself: push is 0x50 + n, and 0x58 is pop eax.
std::expected<Register, EncoderError> register_from_number(std::uint8_t value) {
    if (value > 7) return std::unexpected(InvalidRegister{value});
    return static_cast<Register>(value);
}

// Encodes only the operand bytes, with no opcode and no byte limit. Staging them in a local buffer
// means out gains either the whole operand or nothing.
std::expected<void, EncoderError> encode_memory_operand(std::vector<std::uint8_t>& out, std::uint8_t reg_field,
                                                        const MemoryOperand& memory) {
    InstructionBytes bytes;
    if (auto ok = memory_operand(bytes, reg_field, memory); !ok) return ok;
    out.insert(out.end(), bytes.span().begin(), bytes.span().end());
    return {};
}

// ---- Encoder: state, labels and resolution ----

Encoder Encoder::make(std::uint64_t byte_limit) {
    return Encoder(byte_limit);
}

// The sum is taken in 64 bits, and filling the buffer exactly to the limit is allowed. With limit
// 10 and 8 bytes held, adding 2 passes, while adding 3 returns BufferOverflow with limit 10 and
// attempted length 11.
Encoder::Result Encoder::fits(std::size_t length) const {
    const std::uint64_t attempted = static_cast<std::uint64_t>(bytes_.size()) + length;
    if (attempted > byte_limit_) return std::unexpected(BufferOverflow{byte_limit_, attempted});
    return {};
}

Encoder::Result Encoder::append(std::span<const std::uint8_t> instruction) {
    if (auto ok = fits(instruction.size()); !ok) return ok;
    bytes_.insert(bytes_.end(), instruction.begin(), instruction.end());
    return {};
}

Encoder::Result Encoder::append_byte(std::uint8_t byte) {
    if (auto ok = fits(1); !ok) return ok;
    bytes_.push_back(byte);
    return {};
}

// The counter is both the number of labels made and the next number to hand out. Stopping at the
// maximum keeps it from wrapping to 0 and issuing a number twice.
std::expected<Label, EncoderError> Encoder::new_label() {
    if (label_count_ == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(LabelSpaceExhausted{});
    return Label{label_count_++};
}

// Numbers are dense from 0, so one comparison tells whether a label was issued. Only the number is
// compared, so a label must be used with the Encoder that made it.
Encoder::Result Encoder::known_label(Label label) const {
    if (label.number >= label_count_) return std::unexpected(UnknownLabel{label});
    return {};
}

// Ties the label to the current length, which is the offset of the next instruction emitted.
// Binding after the last instruction is valid and gives an offset equal to the code length. A
// label can be bound once; a second attempt keeps the first position.
Encoder::Result Encoder::bind_label(Label label) {
    if (auto ok = known_label(label); !ok) return ok;
    if (labels_.contains(label)) return std::unexpected(DuplicateLabel{label});
    labels_.emplace(label, bytes_.size());
    return {};
}

// Resolves fixups in the order the jumps were emitted, and the traces keep that order. The &&
// qualifier makes callers give up the encoder, since bytes_ is patched in place and then moved
// out. An unbound label is an error only if some jump refers to it.
std::expected<EncodedCode, EncoderError> Encoder::finish() && {
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    EncodedCode code;
    code.traces.reserve(fixups_.size());
    for (const JumpFixup& fixup : fixups_) {
        const auto bound = labels_.find(fixup.label);
        if (bound == labels_.end()) return std::unexpected(UnboundLabel{fixup.label});
        const std::uint64_t field = fixup.field_offset;
        const std::uint64_t target = bound->second;
        // Tested before the addition below so that field + 4 cannot wrap.
        if (field > std::numeric_limits<std::uint64_t>::max() - 4) return std::unexpected(OffsetOutOfRange{field});
        const std::uint64_t next = field + 4;
        // The processor counts a rel32 from the end of its field, which is also the end of the
        // jump. A jump emitted at offset 0 has its field at 1 and next at 5, so target 5 gives 0
        // and target 0 gives -5, stored as FB FF FF FF.
        const std::int64_t rel = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(next);
        if (rel < std::numeric_limits<std::int32_t>::min() || rel > std::numeric_limits<std::int32_t>::max()) {
            return std::unexpected(Rel32OutOfRange{fixup.label, next, target});
        }
        // All four bytes of the field must lie inside the buffer before the loop below writes to
        // them.
        if (next > bytes_.size()) return std::unexpected(OffsetOutOfRange{field});
        const auto rel32 = static_cast<std::int32_t>(rel);
        const auto raw = static_cast<std::uint32_t>(rel32);
        for (int i = 0; i < 4; ++i) bytes_[field + i] = static_cast<std::uint8_t>(raw >> (8 * i));
        // The trace stores 32-bit offsets, so each one is checked before the narrowing casts; the
        // first that does not fit is the one reported.
        for (std::uint64_t offset : {static_cast<std::uint64_t>(fixup.origin), field, target}) {
            if (offset > kU32) return std::unexpected(OffsetOutOfRange{offset});
        }
        code.traces.push_back(FixupTrace{static_cast<std::uint32_t>(fixup.origin), static_cast<std::uint32_t>(field),
                                         fixup.label, static_cast<std::uint32_t>(target), rel32, fixup.kind});
    }
    // This has to follow the loop, which still patches bytes_.
    code.bytes = std::move(bytes_);
    return code;
}

// ---- Instruction forms ----

Encoder::Result Encoder::memory_form(std::initializer_list<std::uint8_t> opcode, std::uint8_t reg_field,
                                     const MemoryOperand& memory, std::optional<std::uint32_t> imm32) {
    InstructionBytes out;
    for (std::uint8_t byte : opcode) out.push(byte);
    if (auto ok = memory_operand(out, reg_field, memory); !ok) return ok;
    if (imm32) out.push32(*imm32);
    return append(out.span());
}

// The label has to be issued but need not be bound yet, which is what makes forward jumps
// possible. Four zero bytes hold the place of the rel32 until finish fills them in.
Encoder::Result Encoder::jump_form(std::initializer_list<std::uint8_t> opcode, Label label, std::uint8_t kind) {
    if (auto ok = known_label(label); !ok) return ok;
    InstructionBytes out;
    for (std::uint8_t byte : opcode) out.push(byte);
    out.push32(0);
    // Read before the append, because afterwards the size points past the jump.
    const std::size_t origin = bytes_.size();
    if (auto ok = append(out.span()); !ok) return ok;
    // Recorded only once the bytes are in the buffer; a fixup for a rejected jump would make
    // finish patch bytes that belong to something else. The field starts right after the opcode,
    // at origin + 1 for E9 and origin + 2 for 0F 8x.
    fixups_.push_back(JumpFixup{origin, origin + opcode.size(), label, kind});
    return {};
}

namespace {

InstructionBytes with_imm32(std::initializer_list<std::uint8_t> opcode, std::uint32_t imm) {
    InstructionBytes out;
    for (std::uint8_t byte : opcode) out.push(byte);
    out.push32(imm);
    return out;
}

// Mod 3 selects register operands. The source sits in the reg field and the destination in rm,
// which matches the "r/m, r" opcodes used below: add eax, ecx becomes 01 C8, since 0xC0 | 1 << 3 |
// 0 is 0xC8.
std::uint8_t modrm_reg_reg(Register destination, Register source) {
    return static_cast<std::uint8_t>(0xC0 | number(source) << 3 | number(destination));
}

}  // namespace

// Appends the bytes as given: only the length is tested, and labels and fixups are not involved.
Encoder::Result Encoder::raw(std::span<const std::uint8_t> instruction) {
    return append(instruction);
}

Encoder::Result Encoder::raw(std::initializer_list<std::uint8_t> instruction) {
    return append(std::span<const std::uint8_t>(instruction.begin(), instruction.size()));
}

// Jumps and calls.
Encoder::Result Encoder::jump(Label label) { return jump_form({0xE9}, label, kUnconditionalJump); }

// The condition goes into the low four bits of the second opcode byte: 4 gives 0F 84, je. The same
// number is kept as the fixup's kind and reaches the trace. A value above 15 would spill into the
// opcode bits, so it throws instead of returning an error.
Encoder::Result Encoder::jump_if(std::uint8_t cc, Label label) {
    if (cc > 15) throw std::logic_error("x86 condition code out of range");
    return jump_form({0x0F, static_cast<std::uint8_t>(0x80 | cc)}, label, cc);
}

// Emits a call whose target the caller fills in later, and returns the offset of the 4-byte field.
// No fixup is recorded, so finish leaves the field alone.
Encoder::FieldResult Encoder::call_rel32_placeholder() {
    const std::size_t origin = bytes_.size();
    // The placeholder is -4, the distance from the end of the field back to its start. Adding
    // "target minus field address" to it therefore gives the rel32 the processor expects.
    if (auto ok = append(with_imm32({0xE8}, 0xFFFFFFFCu).span()); !ok) return std::unexpected(ok.error());
    return origin + 1;
}

// FF /2 in register form: 0xD0 is mod 3 with reg digit 2, so call edx is FF D2.
Encoder::Result Encoder::call_reg(Register reg) {
    return raw({0xFF, static_cast<std::uint8_t>(0xD0 + number(reg))});
}

// Seven bytes: EA, a 32-bit offset, then the 16-bit selector. The returned position is that of the
// offset field, which starts as zero and must receive an absolute offset, not a relative one;
// finish does not touch it.
Encoder::FieldResult Encoder::far_jump_imm32_placeholder(std::uint16_t selector) {
    InstructionBytes out = with_imm32({0xEA}, 0);
    out.push16(selector);
    const std::size_t origin = bytes_.size();
    if (auto ok = append(out.span()); !ok) return std::unexpected(ok.error());
    return origin + 1;
}

Encoder::Result Encoder::ret() { return append_byte(0xC3); }
Encoder::Result Encoder::iretd() { return append_byte(0xCF); }
Encoder::Result Encoder::software_interrupt(std::uint8_t vector) { return raw({0xCD, vector}); }
Encoder::Result Encoder::int3() { return append_byte(0xCC); }

// Two-register arithmetic.
Encoder::Result Encoder::add_reg_reg(Register d, Register s) { return raw({0x01, modrm_reg_reg(d, s)}); }
Encoder::Result Encoder::or_reg_reg(Register d, Register s) { return raw({0x09, modrm_reg_reg(d, s)}); }
Encoder::Result Encoder::and_reg_reg(Register d, Register s) { return raw({0x21, modrm_reg_reg(d, s)}); }
Encoder::Result Encoder::sub_reg_reg(Register d, Register s) { return raw({0x29, modrm_reg_reg(d, s)}); }
Encoder::Result Encoder::xor_reg_reg(Register d, Register s) { return raw({0x31, modrm_reg_reg(d, s)}); }

// Register with a 32-bit immediate: 81 /n.
Encoder::Result Encoder::add_reg_imm32(Register r, std::uint32_t imm) {
    return append(with_imm32({0x81, static_cast<std::uint8_t>(0xC0 + number(r))}, imm).span());
}
Encoder::Result Encoder::and_reg_imm32(Register r, std::uint32_t imm) {
    return append(with_imm32({0x81, static_cast<std::uint8_t>(0xE0 + number(r))}, imm).span());
}
Encoder::Result Encoder::sub_reg_imm32(Register r, std::uint32_t imm) {
    return append(with_imm32({0x81, static_cast<std::uint8_t>(0xE8 + number(r))}, imm).span());
}
Encoder::Result Encoder::cmp_reg_imm32(Register r, std::uint32_t imm) {
    return append(with_imm32({0x81, static_cast<std::uint8_t>(0xF8 + number(r))}, imm).span());
}

// Moves.
Encoder::Result Encoder::mov_reg_imm32(Register r, std::uint32_t imm) {
    return append(with_imm32({static_cast<std::uint8_t>(0xB8 + number(r))}, imm).span());
}

// The 0x66 prefix shrinks the operand to 16 bits, so only two immediate bytes may follow and the
// upper half of EAX is kept.
Encoder::Result Encoder::mov_ax_imm16(std::uint16_t imm) {
    InstructionBytes out;
    out.push(0x66);
    out.push(0xB8);
    out.push16(imm);
    return append(out.span());
}

// 0x85 is mod 2 with rm 5, [ebp+disp32]. Unlike memory_operand, this keeps four displacement bytes
// for small values too, so the length is fixed at six: storing Ecx at -8 gives 89 8D F8 FF FF FF.
Encoder::Result Encoder::mov_ebp_disp32_from_reg(std::int32_t displacement, Register r) {
    return append(with_imm32({0x89, static_cast<std::uint8_t>(0x85 | number(r) << 3)},
                             static_cast<std::uint32_t>(displacement)).span());
}

Encoder::Result Encoder::mov_reg_from_ebp_disp32(Register r, std::int32_t displacement) {
    return append(with_imm32({0x8B, static_cast<std::uint8_t>(0x85 | number(r) << 3)},
                             static_cast<std::uint32_t>(displacement)).span());
}

// Computes the address only: memory is not read and the flags do not change.
Encoder::Result Encoder::lea_reg_from_memory(Register r, const MemoryOperand& m) {
    return memory_form({0x8D}, number(r), m);
}

Encoder::Result Encoder::mov_memory_imm32(const MemoryOperand& m, std::uint32_t imm) {
    return memory_form({0xC7}, 0, m, imm);
}

Encoder::Result Encoder::mov_memory_from_reg(const MemoryOperand& m, Register r, OperandWidth width) {
    switch (width) {
        case OperandWidth::Byte:
            // In byte forms without a REX prefix, numbers 4 to 7 mean AH, CH, DH and BH. Encoding
            // Esi here would silently store DH, so only Eax to Ebx are accepted.
            if (number(r) > 3) return std::unexpected(InvalidByteRegister{r});
            return memory_form({0x88}, number(r), m);
        case OperandWidth::Word: return memory_form({0x66, 0x89}, number(r), m);
        case OperandWidth::Dword: return memory_form({0x89}, number(r), m);
    }
    throw std::logic_error("operand width out of range");
}

// Always fills the whole 32-bit register, so a Byte or Word load must say how to extend and a
// Dword load must not. Any other pairing returns InvalidLoadExtension. A memory byte of 0x80 loads
// as 0x00000080 with Zero and 0xFFFFFF80 with Sign. Every register is allowed for byte loads,
// because the destination is a full register.
Encoder::Result Encoder::mov_reg_from_memory(Register r, const MemoryOperand& m, OperandWidth width,
                                             std::optional<Extension> extension) {
    const bool has = extension.has_value();
    const bool sign = has && *extension == Extension::Sign;
    if (width == OperandWidth::Dword && !has) return memory_form({0x8B}, number(r), m);
    if (width == OperandWidth::Byte && has) return memory_form({0x0F, static_cast<std::uint8_t>(sign ? 0xBE : 0xB6)}, number(r), m);
    if (width == OperandWidth::Word && has) return memory_form({0x0F, static_cast<std::uint8_t>(sign ? 0xBF : 0xB7)}, number(r), m);
    return std::unexpected(InvalidLoadExtension{width, extension});
}

// Stack and flags.
Encoder::Result Encoder::push_reg(Register r) { return append_byte(static_cast<std::uint8_t>(0x50 + number(r))); }
Encoder::Result Encoder::pop_reg(Register r) { return append_byte(static_cast<std::uint8_t>(0x58 + number(r))); }
Encoder::Result Encoder::pushfd() { return append_byte(0x9C); }
// Restores the general registers but skips the stored ESP value, so ESP just moves up by 32.
Encoder::Result Encoder::popad() { return append_byte(0x61); }

// System instructions.
Encoder::Result Encoder::cli() { return append_byte(0xFA); }
// Interrupts stay held off until the instruction after sti has finished, so sti directly followed
// by hlt cannot lose a wakeup between the two.
Encoder::Result Encoder::sti() { return append_byte(0xFB); }
Encoder::Result Encoder::hlt() { return append_byte(0xF4); }
// Copies the sign of EAX into all of EDX, as a signed 32-bit divide needs for its EDX:EAX
// dividend.
Encoder::Result Encoder::cdq() { return append_byte(0x99); }
// lgdt, lidt and invlpg share opcode 0F 01 and differ only in the reg digit: 2, 3 and 7. The first
// two read a 6-byte limit and base from the operand, while invlpg uses just its address.
Encoder::Result Encoder::lgdt(const MemoryOperand& m) { return memory_form({0x0F, 0x01}, 2, m); }
Encoder::Result Encoder::lidt(const MemoryOperand& m) { return memory_form({0x0F, 0x01}, 3, m); }
Encoder::Result Encoder::invlpg(const MemoryOperand& m) { return memory_form({0x0F, 0x01}, 7, m); }
Encoder::Result Encoder::ltr_ax() { return raw({0x0F, 0x00, 0xD8}); }
// In the control register moves the reg field names the control register and rm is 0 for EAX, so
// C0, D0 and D8 select CR0, CR2 and CR3. Opcode 20 reads the control register and 22 writes it.
Encoder::Result Encoder::mov_eax_cr0() { return raw({0x0F, 0x20, 0xC0}); }
Encoder::Result Encoder::mov_eax_cr2() { return raw({0x0F, 0x20, 0xD0}); }
Encoder::Result Encoder::mov_eax_cr3() { return raw({0x0F, 0x20, 0xD8}); }
Encoder::Result Encoder::mov_cr0_eax() { return raw({0x0F, 0x22, 0xC0}); }
Encoder::Result Encoder::mov_cr3_eax() { return raw({0x0F, 0x22, 0xD8}); }
// Expects the selector in AX already. CS is absent because mov cannot load it; that takes a far
// transfer such as the far jump above. The five moves go out as one append, so the byte limit
// cannot split them.
Encoder::Result Encoder::load_data_segments_from_ax() {
    return raw({0x8E, 0xD8,    // mov ds, ax
                0x8E, 0xC0,    // mov es, ax
                0x8E, 0xE0,    // mov fs, ax
                0x8E, 0xE8,    // mov gs, ax
                0x8E, 0xD0});  // mov ss, ax
}

// Port and string instructions.
Encoder::Result Encoder::in_al_dx() { return append_byte(0xEC); }
// ED and EF move 32 bits by default; the 0x66 prefix makes them 16-bit, while the byte forms have
// opcodes of their own.
Encoder::Result Encoder::in_ax_dx() { return raw({0x66, 0xED}); }
Encoder::Result Encoder::in_eax_dx() { return append_byte(0xED); }
Encoder::Result Encoder::out_dx_al() { return append_byte(0xEE); }
Encoder::Result Encoder::out_dx_ax() { return raw({0x66, 0xEF}); }
Encoder::Result Encoder::out_dx_eax() { return append_byte(0xEF); }
// Both string forms take the byte count from ECX and the destination from EDI; movsb reads from
// ESI and stosb stores AL. The direction flag decides whether the addresses go up or down, so it
// must be set as intended beforehand.
Encoder::Result Encoder::rep_movsb() { return raw({0xF3, 0xA4}); }
Encoder::Result Encoder::rep_stosb() { return raw({0xF3, 0xAA}); }

}  // namespace quarn_native::x86
