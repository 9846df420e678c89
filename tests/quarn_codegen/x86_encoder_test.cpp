// The x86 encoder: memory operands, labels and jump resolution, the limit rule, the error texts,
// and every operation judged by real disassemblers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include "disassembly.hpp"
#include "quarn_codegen/x86/encoder.hpp"

namespace {

using namespace quarn_native::x86;
using quarn_codegen_test::Decoded;
using Bytes = std::vector<std::uint8_t>;

// The position in this table is the register's hardware number, which the opcode and ModRM
// arithmetic below relies on: Ebx at index 3 gives push 0x50 + 3. The name tables use the same
// order, so one index serves all of them and none may be reordered alone.
constexpr Register kRegisters[] = {Register::Eax, Register::Ecx, Register::Edx, Register::Ebx,
                                   Register::Esp, Register::Ebp, Register::Esi, Register::Edi};
constexpr const char* kNames32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* kNames16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
// Stops after four entries because in a byte instruction the numbers 4 to 7 select ah, ch, dh and
// bh, not a low byte of esp, ebp, esi or edi. Code that indexes it must first check that the
// register number is below 4.
constexpr const char* kNames8[] = {"al", "cl", "dl", "bl"};

// Lower-case digits with an 0x prefix and no padding, the way objdump prints numbers, so 0 becomes
// 0x0 and 63 becomes 0x3f. The result is compared literally with disassembly, so a change of
// format breaks the expected texts.
std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Turns bytes into text so that a failed comparison prints readable hex. The buffer holds exactly
// two digits, the space and the terminator. Each byte leaves a trailing space, which does no harm
// because both sides of a comparison go through this function.
std::string show(const Bytes& bytes) {
    std::string out;
    char text[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(text, sizeof text, "%02X ", byte);
        out += text;
    }
    return out;
}

// Base and displacement without an index. The second argument picks the overload: a number lands
// here, a Register selects the indexed form below.
MemoryOperand mem(Register base, std::int32_t displacement = 0) {
    return MemoryOperand{base, std::nullopt, displacement};
}

// The scale is the exponent stored in the SIB byte, not the factor: 2 means times 4 and 3 means
// times 8.
MemoryOperand mem(Register base, Register index, std::uint8_t scale, std::int32_t displacement = 0) {
    return MemoryOperand{base, ScaledIndex{index, scale}, displacement};
}

// The memory operand as objdump writes it in Intel syntax.
std::string mem_text(const MemoryOperand& m) {
    std::string out = "[" + std::string(kNames32[static_cast<int>(m.base)]);
    if (m.index) {
        // Shifting turns the stored exponent back into the factor that objdump prints, so a scale
        // of 3 is shown as *8. A scale of 0 still prints *1.
        out += "+" + std::string(kNames32[static_cast<int>(m.index->index)]) + "*" + std::to_string(1 << m.index->scale);
    }
    // Widened to 64 bits before the sign is changed below. The smallest displacement, -2147483648,
    // has no positive counterpart in 32 bits, but here it negates cleanly and prints as
    // -0x80000000.
    const std::int64_t d = m.displacement;
    // A zero displacement is normally not printed, but a base of ebp has no encoding without one:
    // that ModRM pattern with mod 00 means an absolute address. The encoder therefore emits an
    // explicit zero, and objdump shows it as [ebp+0x0].
    const bool shown = d != 0 || m.base == Register::Ebp;
    if (shown) out += d < 0 ? "-" + hex(static_cast<std::uint64_t>(-d)) : "+" + hex(static_cast<std::uint64_t>(d));
    return out + "]";
}

// Runs the bare operand encoder into a fresh buffer, so the result holds just ModRM, SIB and
// displacement. It uses EXPECT because the ASSERT macros return without a value and cannot stand
// in a function that returns Bytes.
Bytes encode_memory(std::uint8_t reg_field, const MemoryOperand& m) {
    Bytes out;
    auto ok = encode_memory_operand(out, reg_field, m);
    EXPECT_TRUE(ok.has_value()) << error_text(ok.error());
    return out;
}

// ---- Memory operands ----

TEST(X86MemoryOperand, EncodesModrmSibAndTheShortestDisplacement) {
    // The reg_field value goes into bits 3 to 5 of the ModRM byte, where an instruction keeps
    // either a register or an opcode extension. The names write it as /2, /7 and so on; rows
    // without a suffix use 0.
    struct Case {
        const char* name;
        std::uint8_t reg_field;
        MemoryOperand memory;
        Bytes expected;
    };
    // The rows sit on the edges of the format. A one-byte displacement is signed, so 127 and -128
    // take one byte while 128 and -129 take four. A base of esp needs a SIB byte even without an
    // index: [esp+0x20] is 44 (mod 01, rm 100), then 24 (no index, base esp), then 20. In
    // [ebp+esi*8] /1 the bytes are 4C, F5 (scale 3, index 6, base 5) and a forced zero
    // displacement.
    const Case cases[] = {
        {"[esp+0x20]", 0, mem(Register::Esp, 0x20), {0x44, 0x24, 0x20}},
        {"[ebp-8]", 0, mem(Register::Ebp, -8), {0x45, 0xF8}},
        {"[eax+edx*4]", 0, mem(Register::Eax, Register::Edx, 2), {0x04, 0x90}},
        {"[ecx+0x1000] /2", 2, mem(Register::Ecx, 0x1000), {0x91, 0x00, 0x10, 0x00, 0x00}},
        {"[ebp]", 0, mem(Register::Ebp), {0x45, 0x00}},
        {"[esp]", 0, mem(Register::Esp), {0x04, 0x24}},
        {"[ebx+0x80]", 0, mem(Register::Ebx, 0x80), {0x83, 0x80, 0x00, 0x00, 0x00}},
        {"[ebx+127]", 0, mem(Register::Ebx, 127), {0x43, 0x7F}},
        {"[ebx+128]", 0, mem(Register::Ebx, 128), {0x83, 0x80, 0x00, 0x00, 0x00}},
        {"[ebx-128]", 0, mem(Register::Ebx, -128), {0x43, 0x80}},
        {"[ebx-129]", 0, mem(Register::Ebx, -129), {0x83, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"[esi] /7", 7, mem(Register::Esi), {0x3E}},
        {"[ebp+esi*8] /1", 1, mem(Register::Ebp, Register::Esi, 3), {0x4C, 0xF5, 0x00}},
        {"[esp+eax*2-0x200]", 0, mem(Register::Esp, Register::Eax, 1, -0x200), {0x84, 0x44, 0x00, 0xFE, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(encode_memory(c.reg_field, c.memory)), show(c.expected)) << c.name;
    }
}

// In a SIB byte the index value 4, which would be esp, means that there is no index, so such an
// operand cannot be expressed. The 0x90 placed in the buffer beforehand proves that the refusal
// leaves existing bytes alone and adds none.
TEST(X86MemoryOperand, EspIsNoIndex) {
    Bytes out = {0x90};
    auto result = encode_memory_operand(out, 0, mem(Register::Eax, Register::Esp, 0));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_text(result.error()), "register Esp cannot be a SIB index");
    EXPECT_EQ(out, Bytes{0x90});
}

// ---- Labels, jumps and finish ----

TEST(X86Encoder, ResolvesBackwardAndForwardJumps) {
    // The offsets asserted below follow from instruction lengths: ten one-byte hlt fill 0 to 9,
    // the jump takes five bytes from 10, the conditional jump six from 15, and the last jump five
    // from 21.
    Encoder e = Encoder::make(4096);
    const Label top = *e.new_label();
    ASSERT_TRUE(e.bind_label(top));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(e.hlt());
    ASSERT_TRUE(e.jump(top));  // offset 10
    const Label next = *e.new_label();
    // The label is issued but not yet bound, which is allowed: the jump records a fixup, and the
    // target need only be known when finish runs. It is bound straight after the jump, so the
    // displacement comes out as 0.
    ASSERT_TRUE(e.jump_if(5, next));  // offset 15
    ASSERT_TRUE(e.bind_label(next));
    const Label after = *e.new_label();
    ASSERT_TRUE(e.jump(after));  // offset 21
    ASSERT_TRUE(e.bind_label(after));
    // finish is called on an rvalue and consumes the encoder, so everything that has to be read
    // from the encoder itself must be read before this line.
    auto code = std::move(e).finish();
    ASSERT_TRUE(code.has_value()) << error_text(code.error());
    const Bytes tail(code->bytes.begin() + 10, code->bytes.end());
    // A rel32 counts from the end of its instruction. The backward jump ends at 15 and aims at 0,
    // so it stores -15, which is F1 FF FF FF in little-endian order.
    EXPECT_EQ(show(tail), show({0xE9, 0xF1, 0xFF, 0xFF, 0xFF, 0x0F, 0x85, 0, 0, 0, 0, 0xE9, 0, 0, 0, 0}));
    ASSERT_EQ(code->traces.size(), 3u);
    EXPECT_EQ(code->traces[0].origin, 10u);
    // The field starts after the opcode, one byte in for a plain jump (10 + 1) and two bytes in
    // for a conditional one (15 + 2 = 17, checked below).
    EXPECT_EQ(code->traces[0].field_offset, 11u);
    EXPECT_EQ(code->traces[0].target, 0u);
    EXPECT_EQ(code->traces[0].rel32, -15);
    // The kind tells the two jump forms apart: a conditional jump carries its condition number,
    // here 5, and a plain jump carries this constant.
    EXPECT_EQ(code->traces[0].kind, kUnconditionalJump);
    EXPECT_EQ(code->traces[1].field_offset, 17u);
    EXPECT_EQ(code->traces[1].target, 21u);
    EXPECT_EQ(code->traces[1].rel32, 0);
    EXPECT_EQ(code->traces[1].kind, 5);
    EXPECT_EQ(code->traces[2].label, after);
    EXPECT_EQ(code->traces[2].rel32, 0);
}

TEST(X86Encoder, PlaceholdersReturnTheirFieldOffsets) {
    Encoder e = Encoder::make(64);
    // Seven filler bytes move the call away from offset 0, so a field offset counted from the
    // instruction instead of from the buffer start would show up.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(e.int3());
    auto call = e.call_rel32_placeholder();
    ASSERT_TRUE(call.has_value());
    // The call opcode sits at 7 and its field at 8. The call ends at 12, where the far jump opcode
    // follows, so that field is at 13.
    EXPECT_EQ(*call, 8u);
    auto far = e.far_jump_imm32_placeholder(8);
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(*far, 13u);
    const Bytes tail(e.bytes().begin() + 7, e.bytes().end());
    // The call field is preset to -4 and the far jump offset to 0, followed by the 16-bit selector
    // 8. Taken as it stands, the call ends at 12 and 12 - 4 = 8, so it points at its own field.
    EXPECT_EQ(show(tail), show({0xE8, 0xFC, 0xFF, 0xFF, 0xFF, 0xEA, 0, 0, 0, 0, 0x08, 0x00}));
}

TEST(X86Encoder, LabelsAreIssuedInOrderAndBoundOnce) {
    Encoder e = Encoder::make(64);
    // Numbers start at 0 and rise by one, which is why the tests can write Label{2} by hand once
    // three labels have been issued.
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(e.new_label()->number, i);
    EXPECT_EQ(e.label_count(), 3u);
    ASSERT_TRUE(e.hlt());
    ASSERT_TRUE(e.bind_label(Label{2}));
    // Binding stores the current length of the code, 1 after the single hlt. Labels may be bound
    // in any order; numbers 0 and 1 are still unbound here.
    EXPECT_EQ(e.labels().at(Label{2}), 1u);
    auto twice = e.bind_label(Label{2});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(error_text(twice.error()), "duplicate binding for label L2");
    EXPECT_EQ(debug_text(twice.error()), "DuplicateLabel(Label(2))");
}

// ---- Failures: texts, debug texts, and nothing appended ----

TEST(X86Encoder, FailedOperationsAppendNothingAndReportTheirText) {
    // The op receives a prepared encoder and must fail on it. Both renderings of the error are
    // checked, the sentence for users and the structural form from debug_text.
    struct Case {
        const char* name;
        std::function<Encoder::Result(Encoder&)> op;
        const char* text;
        const char* debug;
    };
    // The label numbers 3, 5 and 9 count as unissued because the loop below issues exactly 0, 1
    // and 2. Number 3 is the first one past the end, so an off-by-one in that check would be
    // caught.
    const Case cases[] = {
        {"jump to an unissued label", [](Encoder& e) { return e.jump(Label{5}); }, "unknown label L5",
         "UnknownLabel(Label(5))"},
        {"conditional jump to an unissued label", [](Encoder& e) { return e.jump_if(4, Label{3}); }, "unknown label L3",
         "UnknownLabel(Label(3))"},
        {"binding an unissued label", [](Encoder& e) { return e.bind_label(Label{9}); }, "unknown label L9",
         "UnknownLabel(Label(9))"},
        {"byte store of esi", [](Encoder& e) { return e.mov_memory_from_reg(mem(Register::Edx), Register::Esi, OperandWidth::Byte); },
         "register Esi has no encodable low byte", "InvalidByteRegister(Esi)"},
        {"byte store of esp", [](Encoder& e) { return e.mov_memory_from_reg(mem(Register::Edx), Register::Esp, OperandWidth::Byte); },
         "register Esp has no encodable low byte", "InvalidByteRegister(Esp)"},
        {"byte load without extension",
         [](Encoder& e) { return e.mov_reg_from_memory(Register::Eax, mem(Register::Ebp, -4), OperandWidth::Byte, std::nullopt); },
         "invalid None extension for Byte memory load", "InvalidLoadExtension { width: Byte, extension: None }"},
        {"word load without extension",
         [](Encoder& e) { return e.mov_reg_from_memory(Register::Eax, mem(Register::Ebp, -4), OperandWidth::Word, std::nullopt); },
         "invalid None extension for Word memory load", "InvalidLoadExtension { width: Word, extension: None }"},
        {"dword load with sign extension",
         [](Encoder& e) { return e.mov_reg_from_memory(Register::Eax, mem(Register::Ebp, -4), OperandWidth::Dword, Extension::Sign); },
         "invalid Some(Sign) extension for Dword memory load",
         "InvalidLoadExtension { width: Dword, extension: Some(Sign) }"},
        {"esp index", [](Encoder& e) { return e.lea_reg_from_memory(Register::Eax, mem(Register::Ebx, Register::Esp, 1)); },
         "register Esp cannot be a SIB index", "InvalidIndexRegister(Esp)"},
    };
    for (const Case& c : cases) {
        Encoder e = Encoder::make(64);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(e.new_label());
        // Puts one known byte, 0x99, in front of the failing operation, so both lost and added
        // bytes are visible afterwards.
        ASSERT_TRUE(e.cdq());
        auto result = c.op(e);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(error_text(result.error()), c.text) << c.name;
        EXPECT_EQ(debug_text(result.error()), c.debug) << c.name;
        EXPECT_EQ(e.bytes(), Bytes{0x99}) << c.name;
        // A failed jump must leave no fixup behind, since its entry would describe a displacement
        // field that was never written.
        EXPECT_TRUE(e.fixups().empty()) << c.name;
        EXPECT_TRUE(e.labels().empty()) << c.name;
        // Still usable afterwards.
        ASSERT_TRUE(e.ret()) << c.name;
        EXPECT_EQ(e.bytes(), (Bytes{0x99, 0xC3})) << c.name;
    }
}

TEST(X86Encoder, RegisterNumbersAboveSevenAreRefused) {
    // Ties the numbering used by the encoder to the table at the top; the other tests assume that
    // the two agree.
    for (std::uint8_t n = 0; n < 8; ++n) EXPECT_EQ(register_from_number(n), kRegisters[n]);
    auto bad = register_from_number(8);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(error_text(bad.error()), "invalid i686 register 8");
    EXPECT_EQ(debug_text(bad.error()), "InvalidRegister(8)");
    EXPECT_EQ(error_text(register_from_number(255).error()), "invalid i686 register 255");
}

TEST(X86Encoder, RemainingErrorTexts) {
    using namespace encoder_error;
    // These errors are built directly instead of being provoked, since several of them would need
    // gigabytes of code or billions of labels to arise. Only their formatting is under test.
    EXPECT_EQ(error_text(InvalidExtensionWidth{OperandWidth::Dword}), "cannot extend a Dword register operand");
    EXPECT_EQ(debug_text(InvalidExtensionWidth{OperandWidth::Dword}), "InvalidExtensionWidth(Dword)");
    EXPECT_EQ(error_text(LabelSpaceExhausted{}), "i686 label space exhausted");
    EXPECT_EQ(debug_text(LabelSpaceExhausted{}), "LabelSpaceExhausted");
    // 4294967296 is 2 to the power of 32, the first offset that no longer fits in 32 unsigned
    // bits. It also shows that the error carries a wider integer and prints it whole.
    EXPECT_EQ(error_text(OffsetOutOfRange{4294967296}), "machine-code offset 4294967296 exceeds u32");
    EXPECT_EQ(debug_text(OffsetOutOfRange{4294967296}), "OffsetOutOfRange(4294967296)");
    // The distance of about 3000000000 bytes is beyond 2147483647, the largest forward step a
    // signed 32-bit displacement can hold, although both offsets would fit in an unsigned 32-bit
    // number.
    EXPECT_EQ(error_text(Rel32OutOfRange{Label{4}, 10, 3000000000}), "rel32 target L4 from 10 to 3000000000 is out of range");
    EXPECT_EQ(debug_text(Rel32OutOfRange{Label{4}, 10, 3000000000}),
              "Rel32OutOfRange { target: Label(4), origin: 10, destination: 3000000000 }");
    EXPECT_EQ(debug_text(BufferOverflow{256, 257}), "BufferOverflow { limit: 256, attempted_len: 257 }");
    EXPECT_EQ(error_text(UnboundLabel{Label{1}}), "unbound label L1");
    EXPECT_EQ(debug_text(UnboundLabel{Label{1}}), "UnboundLabel(Label(1))");
    EXPECT_EQ(debug_text(Label{7}), "Label(7)");
}

TEST(X86Encoder, FinishRefusesAJumpToAnUnboundLabel) {
    Encoder e = Encoder::make(64);
    const Label zero = *e.new_label();
    const Label one = *e.new_label();
    // Both jumps are accepted while their labels are unbound; the check is left to finish. Only
    // the first label is bound afterwards, so the error has to name the second, L1.
    ASSERT_TRUE(e.jump(zero));
    ASSERT_TRUE(e.jump(one));
    ASSERT_TRUE(e.bind_label(zero));
    auto code = std::move(e).finish();
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(error_text(code.error()), "unbound label L1");
}

TEST(X86Encoder, TheLimitIsReachedExactlyAndNeverPassed) {
    Encoder e = Encoder::make(256);
    // Each of these moves is one opcode byte and four immediate bytes, so 51 of them leave exactly
    // one byte free below the limit of 256.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(e.mov_reg_imm32(Register::Ebx, 0x01020304));  // 255 bytes
    // A longer instruction that would pass the limit appends nothing.
    auto wide = e.add_reg_imm32(Register::Eax, 1);
    // The add is six bytes long, so the attempted length is 255 + 6 = 261. The size must stay at
    // 255: an instruction is appended whole or not at all.
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(error_text(wide.error()), "machine-code buffer limit 256 exceeded by length 261");
    EXPECT_EQ(e.bytes().size(), 255u);
    // The limit is inclusive: a one-byte instruction still fits and brings the size to exactly
    // 256. The next one is refused with an attempted length of 257.
    ASSERT_TRUE(e.hlt());
    EXPECT_EQ(e.bytes().size(), 256u);
    auto full = e.hlt();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(error_text(full.error()), "machine-code buffer limit 256 exceeded by length 257");
    EXPECT_EQ(e.bytes().size(), 256u);
    // Operand errors come before the limit test.
    auto byte_store = e.mov_memory_from_reg(mem(Register::Edx), Register::Esi, OperandWidth::Byte);
    // The buffer is full from here on, so every operation that emits code would fail anyway.
    // Getting the operand message shows which check runs first, an order that the random test
    // below also relies on.
    ASSERT_FALSE(byte_store.has_value());
    EXPECT_EQ(error_text(byte_store.error()), "register Esi has no encodable low byte");
    auto load = e.mov_reg_from_memory(Register::Eax, mem(Register::Ecx), OperandWidth::Byte, std::nullopt);
    EXPECT_EQ(error_text(load.error()), "invalid None extension for Byte memory load");
    auto index = e.lea_reg_from_memory(Register::Eax, mem(Register::Ecx, Register::Esp, 0));
    EXPECT_EQ(error_text(index.error()), "register Esp cannot be a SIB index");
    // No label has been issued on this encoder yet, so even number 0 is unknown, and that is
    // reported ahead of the full buffer.
    EXPECT_EQ(error_text(e.jump(Label{0}).error()), "unknown label L0");
    // Issuing a label takes no room in the code, so it works on a full buffer. The operand is now
    // valid, and the jump fails on the limit instead: 256 + 5 = 261.
    const Label label = *e.new_label();
    EXPECT_EQ(error_text(e.jump(label).error()), "machine-code buffer limit 256 exceeded by length 261");
    EXPECT_TRUE(e.fixups().empty());
    // A label can still be bound at the end of a full buffer.
    ASSERT_TRUE(e.bind_label(label));
    // Succeeds although a jump was attempted, because the refused jump left nothing to resolve.
    auto code = std::move(e).finish();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->bytes.size(), 256u);
}

// ---- Every operation judged by the disassemblers ----

// One operation (or one raw instruction) with its bytes and its objdump texts. In a text, "{end}"
// stands for the offset after the row and "{field}" for the row's offset plus one, in hex.
struct Row {
    std::string name;
    // Run against a shared encoder at whatever offset the earlier rows have reached, so an
    // operation must not depend on its position or on labels from other rows.
    std::function<Encoder::Result(Encoder&)> op;
    Bytes bytes;
    // One entry for each decoded instruction, in order. Most rows have one;
    // load_data_segments_from_ax has five.
    std::vector<std::string> texts;
};

// Drops the field offset and keeps the error, so that operations returning an offset fit the
// common signature of a row.
Encoder::Result field(Encoder::FieldResult result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// Builds the table of operations for the judged test. The expected bytes do not depend on where a
// row lands: the jumps target their own end and thus store a zero displacement. The lambdas run
// after this function has returned, so they capture their values by copy.
std::vector<Row> operation_rows() {
    std::vector<Row> rows;
    auto add = [&rows](std::string name, std::function<Encoder::Result(Encoder&)> op, Bytes bytes,
                       std::vector<std::string> texts) {
        rows.push_back(Row{std::move(name), std::move(op), std::move(bytes), std::move(texts)});
    };
    // The opcode sums below have type int, and a braced list of bytes rejects a narrowing from a
    // non-constant int. This makes the conversion explicit.
    const auto r8 = [](int r) { return static_cast<std::uint8_t>(r); };

    // Jumps and calls.
    add("jump", [](Encoder& e) {
            const Label l = *e.new_label();
            // Returns the jump's error at once; otherwise the result of bind_label would hide it.
            if (auto ok = e.jump(l); !ok) return ok;
            return e.bind_label(l);
        }, {0xE9, 0, 0, 0, 0}, {"jmp {end}"});
    // Ordered by the processor's condition number, which forms the low four bits of the second
    // opcode byte: number 5 gives 0F 85, jne.
    static constexpr const char* kConditions[] = {"jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
                                                  "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
    for (std::uint8_t cc = 0; cc < 16; ++cc) {
        add(std::string("jump_if ") + kConditions[cc], [cc](Encoder& e) {
                const Label l = *e.new_label();
                if (auto ok = e.jump_if(cc, l); !ok) return ok;
                return e.bind_label(l);
            }, {0x0F, static_cast<std::uint8_t>(0x80 | cc), 0, 0, 0, 0}, {std::string(kConditions[cc]) + " {end}"});
    }
    // The preset displacement of -4 counts from the end of the five-byte call, so objdump shows
    // the address one byte after its start, which is where the field lies.
    add("call_rel32_placeholder", [](Encoder& e) { return field(e.call_rel32_placeholder()); },
        {0xE8, 0xFC, 0xFF, 0xFF, 0xFF}, {"call {field}"});
    add("far_jump_imm32_placeholder", [](Encoder& e) { return field(e.far_jump_imm32_placeholder(8)); },
        {0xEA, 0, 0, 0, 0, 0x08, 0x00}, {"jmp 0x8:0x0"});
    add("ret", [](Encoder& e) { return e.ret(); }, {0xC3}, {"ret"});
    // objdump prints the 32-bit form without a suffix, so the text differs from the method's name.
    // The same holds for pushfd and popad further down.
    add("iretd", [](Encoder& e) { return e.iretd(); }, {0xCF}, {"iret"});
    add("software_interrupt", [](Encoder& e) { return e.software_interrupt(0x80); }, {0xCD, 0x80}, {"int 0x80"});
    add("int3", [](Encoder& e) { return e.int3(); }, {0xCC}, {"int3"});

    for (int r = 0; r < 8; ++r) {
        const Register reg = kRegisters[r];
        const std::string name = kNames32[r];
        // FF is shared by several instructions, and the middle ModRM bits choose one. 0xD0 is mod
        // 11 with extension 2, a call through a register, and the register number fills the low
        // three bits.
        add("call_reg " + name, [reg](Encoder& e) { return e.call_reg(reg); }, {0xFF, r8(0xD0 + r)}, {"call " + name});
        add("push_reg " + name, [reg](Encoder& e) { return e.push_reg(reg); }, {r8(0x50 + r)}, {"push " + name});
        add("pop_reg " + name, [reg](Encoder& e) { return e.pop_reg(reg); }, {r8(0x58 + r)}, {"pop " + name});
        add("mov_reg_imm32 " + name, [reg](Encoder& e) { return e.mov_reg_imm32(reg, 0x12345678); },
            {r8(0xB8 + r), 0x78, 0x56, 0x34, 0x12}, {"mov " + name + ",0x12345678"});
        // Opcode 81 also serves and, sub and cmp; the ModRM base picks among them, with C0 for
        // add, E0 for and, E8 for sub and F8 for cmp. The expected bytes pin the full four-byte
        // immediate even for 1, so a switch to a shorter form would fail here.
        add("add_reg_imm32 " + name, [reg](Encoder& e) { return e.add_reg_imm32(reg, 1); },
            {0x81, r8(0xC0 + r), 1, 0, 0, 0}, {"add " + name + ",0x1"});
        add("and_reg_imm32 " + name, [reg](Encoder& e) { return e.and_reg_imm32(reg, 63); },
            {0x81, r8(0xE0 + r), 63, 0, 0, 0}, {"and " + name + ",0x3f"});
        add("sub_reg_imm32 " + name, [reg](Encoder& e) { return e.sub_reg_imm32(reg, 0x100); },
            {0x81, r8(0xE8 + r), 0, 1, 0, 0}, {"sub " + name + ",0x100"});
        add("cmp_reg_imm32 " + name, [reg](Encoder& e) { return e.cmp_reg_imm32(reg, 0x80000000); },
            {0x81, r8(0xF8 + r), 0, 0, 0, 0x80}, {"cmp " + name + ",0x80000000"});
        // 0x85 is mod 10 with base ebp, and the register goes into bits 3 to 5, so ecx gives 0x8D.
        // This method uses four displacement bytes although -8 would fit in one. The word store
        // below addresses the same slot through a memory operand and gets the single byte F8.
        add("mov_ebp_disp32_from_reg " + name, [reg](Encoder& e) { return e.mov_ebp_disp32_from_reg(-8, reg); },
            {0x89, r8(0x85 | r << 3), 0xF8, 0xFF, 0xFF, 0xFF}, {"mov DWORD PTR [ebp-0x8]," + name});
        add("mov_reg_from_ebp_disp32 " + name, [reg](Encoder& e) { return e.mov_reg_from_ebp_disp32(reg, 16); },
            {0x8B, r8(0x85 | r << 3), 0x10, 0, 0, 0}, {"mov " + name + ",DWORD PTR [ebp+0x10]"});
        add("lea_reg_from_memory " + name, [reg](Encoder& e) { return e.lea_reg_from_memory(reg, mem(Register::Ebp, 12)); },
            {0x8D, r8(0x45 | r << 3), 0x0C}, {"lea " + name + ",[ebp+0xc]"});
        add("mov_memory_from_reg dword " + name,
            [reg](Encoder& e) { return e.mov_memory_from_reg(mem(Register::Ecx, 4), reg, OperandWidth::Dword); },
            {0x89, r8(0x41 | r << 3), 0x04}, {"mov DWORD PTR [ecx+0x4]," + name});
        // The 0x66 prefix narrows the operand to 16 bits; the opcode is the same 89 as for the
        // dword store.
        add("mov_memory_from_reg word " + name,
            [reg](Encoder& e) { return e.mov_memory_from_reg(mem(Register::Ebp, -8), reg, OperandWidth::Word); },
            {0x66, 0x89, r8(0x45 | r << 3), 0xF8}, {"mov WORD PTR [ebp-0x8]," + std::string(kNames16[r])});
        // Only eax to ebx have a low byte that this encoding can name. The refusal for esi and esp
        // is covered by the failure cases above.
        if (r < 4) {
            add("mov_memory_from_reg byte " + name,
                [reg](Encoder& e) { return e.mov_memory_from_reg(mem(Register::Edx), reg, OperandWidth::Byte); },
                {0x88, r8(0x02 | r << 3)}, {"mov BYTE PTR [edx]," + std::string(kNames8[r])});
        }
        add("mov_reg_from_memory dword " + name,
            [reg](Encoder& e) { return e.mov_reg_from_memory(reg, mem(Register::Ecx), OperandWidth::Dword, std::nullopt); },
            {0x8B, r8(0x01 | r << 3)}, {"mov " + name + ",DWORD PTR [ecx]"});
        // The base esp brings in a SIB byte, 0x24, between ModRM and displacement. The opcode's
        // second byte selects the load: B6 and B7 extend with zeros from byte and word, BE and BF
        // with the sign.
        add("mov_reg_from_memory byte zero " + name,
            [reg](Encoder& e) { return e.mov_reg_from_memory(reg, mem(Register::Esp, 0x20), OperandWidth::Byte, Extension::Zero); },
            {0x0F, 0xB6, r8(0x44 | r << 3), 0x24, 0x20}, {"movzx " + name + ",BYTE PTR [esp+0x20]"});
        add("mov_reg_from_memory byte sign " + name,
            [reg](Encoder& e) { return e.mov_reg_from_memory(reg, mem(Register::Esi), OperandWidth::Byte, Extension::Sign); },
            {0x0F, 0xBE, r8(0x06 | r << 3)}, {"movsx " + name + ",BYTE PTR [esi]"});
        add("mov_reg_from_memory word zero " + name,
            [reg](Encoder& e) { return e.mov_reg_from_memory(reg, mem(Register::Edi, 2), OperandWidth::Word, Extension::Zero); },
            {0x0F, 0xB7, r8(0x47 | r << 3), 0x02}, {"movzx " + name + ",WORD PTR [edi+0x2]"});
        // The SIB byte 0x58 is scale 1, index 3 and base 0, which reads as eax+ebx*2.
        add("mov_reg_from_memory word sign " + name,
            [reg](Encoder& e) { return e.mov_reg_from_memory(reg, mem(Register::Eax, Register::Ebx, 1), OperandWidth::Word, Extension::Sign); },
            {0x0F, 0xBF, r8(0x04 | r << 3), 0x58}, {"movsx " + name + ",WORD PTR [eax+ebx*2]"});
        // Two-register arithmetic, each register as destination and as source.
        const int s = (r + 3) % 8;
        // The source is three places further round the table than the destination. The two
        // therefore always differ, and a swap of the two ModRM fields changes the result.
        const Register src = kRegisters[s];
        const std::string sname = kNames32[s];
        // These opcodes take the destination from the low ModRM bits and the source from bits 3 to
        // 5. For r = 0 the source is number 3, so the byte is C0 | 18 = D8, eax with ebx.
        const std::uint8_t modrm = r8(0xC0 | s << 3 | r);
        add("add_reg_reg " + name, [reg, src](Encoder& e) { return e.add_reg_reg(reg, src); }, {0x01, modrm}, {"add " + name + "," + sname});
        add("or_reg_reg " + name, [reg, src](Encoder& e) { return e.or_reg_reg(reg, src); }, {0x09, modrm}, {"or " + name + "," + sname});
        add("and_reg_reg " + name, [reg, src](Encoder& e) { return e.and_reg_reg(reg, src); }, {0x21, modrm}, {"and " + name + "," + sname});
        add("sub_reg_reg " + name, [reg, src](Encoder& e) { return e.sub_reg_reg(reg, src); }, {0x29, modrm}, {"sub " + name + "," + sname});
        add("xor_reg_reg " + name, [reg, src](Encoder& e) { return e.xor_reg_reg(reg, src); }, {0x31, modrm}, {"xor " + name + "," + sname});
    }

    // Memory operands in instruction context, at the displacement edges.
    struct MemoryCase {
        MemoryOperand m;
        // The bytes that follow the opcode, meaning ModRM, an optional SIB byte and the
        // displacement. They hold a reg field of 0, which is what opcode C7 requires.
        Bytes modrm;
    };
    const MemoryCase memory_cases[] = {
        {mem(Register::Esp, 0x20), {0x44, 0x24, 0x20}},
        {mem(Register::Ebp, -8), {0x45, 0xF8}},
        {mem(Register::Eax, Register::Edx, 2), {0x04, 0x90}},
        {mem(Register::Ebp), {0x45, 0x00}},
        {mem(Register::Esp), {0x04, 0x24}},
        {mem(Register::Ebx, 0x80), {0x83, 0x80, 0, 0, 0}},
        {mem(Register::Ebx, 127), {0x43, 0x7F}},
        {mem(Register::Ebx, -128), {0x43, 0x80}},
        {mem(Register::Ebx, -129), {0x83, 0x7F, 0xFF, 0xFF, 0xFF}},
        {mem(Register::Ebp, Register::Edi, 3, 0x1000), {0x84, 0xFD, 0x00, 0x10, 0, 0}},
    };
    for (const MemoryCase& c : memory_cases) {
        Bytes bytes = {0xC7};
        bytes.insert(bytes.end(), c.modrm.begin(), c.modrm.end());
        // The immediate 42 comes after the displacement as four little-endian bytes. With a
        // displacement of the wrong size, the disassembler would take the boundary between the two
        // in the wrong place.
        bytes.insert(bytes.end(), {0x2A, 0, 0, 0});
        // The lambda needs its own copy, because the case array is gone by the time the row is
        // run.
        const MemoryOperand m = c.m;
        add("mov_memory_imm32 " + mem_text(m), [m](Encoder& e) { return e.mov_memory_imm32(m, 42); }, bytes,
            {"mov DWORD PTR " + mem_text(m) + ",0x2a"});
    }

    // Moves and stack.
    add("mov_ax_imm16", [](Encoder& e) { return e.mov_ax_imm16(0x10); }, {0x66, 0xB8, 0x10, 0x00}, {"mov ax,0x10"});
    add("pushfd", [](Encoder& e) { return e.pushfd(); }, {0x9C}, {"pushf"});
    add("popad", [](Encoder& e) { return e.popad(); }, {0x61}, {"popa"});

    // System instructions.
    add("cli", [](Encoder& e) { return e.cli(); }, {0xFA}, {"cli"});
    add("sti", [](Encoder& e) { return e.sti(); }, {0xFB}, {"sti"});
    add("hlt", [](Encoder& e) { return e.hlt(); }, {0xF4}, {"hlt"});
    add("cdq", [](Encoder& e) { return e.cdq(); }, {0x99}, {"cdq"});
    // lgdt, lidt and invlpg share the opcode 0F 01 and differ only in the ModRM extension: 2, 3
    // and 7. Hence 0x91 here for [ecx+disp32], and 0x18 and 0x38 for a plain [eax] below.
    add("lgdt", [](Encoder& e) { return e.lgdt(mem(Register::Ecx, 0x1000)); }, {0x0F, 0x01, 0x91, 0x00, 0x10, 0, 0},
        {"lgdtd [ecx+0x1000]"});
    add("lidt", [](Encoder& e) { return e.lidt(mem(Register::Eax)); }, {0x0F, 0x01, 0x18}, {"lidtd [eax]"});
    add("invlpg", [](Encoder& e) { return e.invlpg(mem(Register::Eax)); }, {0x0F, 0x01, 0x38}, {"invlpg BYTE PTR [eax]"});
    add("ltr_ax", [](Encoder& e) { return e.ltr_ax(); }, {0x0F, 0x00, 0xD8}, {"ltr ax"});
    add("mov_eax_cr0", [](Encoder& e) { return e.mov_eax_cr0(); }, {0x0F, 0x20, 0xC0}, {"mov eax,cr0"});
    // The control register number sits in bits 3 to 5 and eax in the low bits, so cr2 gives C0 |
    // 10 = D0. Opcode 20 reads a control register and 22 writes one.
    add("mov_eax_cr2", [](Encoder& e) { return e.mov_eax_cr2(); }, {0x0F, 0x20, 0xD0}, {"mov eax,cr2"});
    add("mov_eax_cr3", [](Encoder& e) { return e.mov_eax_cr3(); }, {0x0F, 0x20, 0xD8}, {"mov eax,cr3"});
    add("mov_cr0_eax", [](Encoder& e) { return e.mov_cr0_eax(); }, {0x0F, 0x22, 0xC0}, {"mov cr0,eax"});
    add("mov_cr3_eax", [](Encoder& e) { return e.mov_cr3_eax(); }, {0x0F, 0x22, 0xD8}, {"mov cr3,eax"});
    // One operation that emits five two-byte moves. objdump names eax as the source because there
    // is no 0x66 prefix, though a segment register takes just the low 16 bits.
    add("load_data_segments_from_ax", [](Encoder& e) { return e.load_data_segments_from_ax(); },
        {0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xE0, 0x8E, 0xE8, 0x8E, 0xD0},
        {"mov ds,eax", "mov es,eax", "mov fs,eax", "mov gs,eax", "mov ss,eax"});

    // Ports and strings.
    add("in_al_dx", [](Encoder& e) { return e.in_al_dx(); }, {0xEC}, {"in al,dx"});
    add("in_ax_dx", [](Encoder& e) { return e.in_ax_dx(); }, {0x66, 0xED}, {"in ax,dx"});
    add("in_eax_dx", [](Encoder& e) { return e.in_eax_dx(); }, {0xED}, {"in eax,dx"});
    add("out_dx_al", [](Encoder& e) { return e.out_dx_al(); }, {0xEE}, {"out dx,al"});
    add("out_dx_ax", [](Encoder& e) { return e.out_dx_ax(); }, {0x66, 0xEF}, {"out dx,ax"});
    add("out_dx_eax", [](Encoder& e) { return e.out_dx_eax(); }, {0xEF}, {"out dx,eax"});
    add("rep_movsb", [](Encoder& e) { return e.rep_movsb(); }, {0xF3, 0xA4},
        {"rep movs BYTE PTR es:[edi],BYTE PTR ds:[esi]"});
    add("rep_stosb", [](Encoder& e) { return e.rep_stosb(); }, {0xF3, 0xAA}, {"rep stos BYTE PTR es:[edi],al"});

    // The instructions the i686 selector writes by hand.
    const std::pair<Bytes, const char*> raw[] = {
        {{0x89, 0xC6}, "mov esi,eax"},    {{0x89, 0xD7}, "mov edi,edx"},       {{0x89, 0xC2}, "mov edx,eax"},
        {{0x89, 0xD0}, "mov eax,edx"},    {{0x89, 0xF0}, "mov eax,esi"},       {{0x89, 0xFA}, "mov edx,edi"},
        {{0x89, 0xCE}, "mov esi,ecx"},    {{0x89, 0xD6}, "mov esi,edx"},       {{0x89, 0xD8}, "mov eax,ebx"},
        {{0x85, 0xC0}, "test eax,eax"},   {{0x85, 0xC9}, "test ecx,ecx"},      {{0x85, 0xF6}, "test esi,esi"},
        {{0x85, 0xD2}, "test edx,edx"},   {{0x85, 0xDB}, "test ebx,ebx"},      {{0x0F, 0x0B}, "ud2"},
        {{0x0F, 0xA5, 0xC2}, "shld edx,eax,cl"}, {{0x0F, 0xAD, 0xD0}, "shrd eax,edx,cl"},
        {{0xD3, 0xE0}, "shl eax,cl"},     {{0xD3, 0xE2}, "shl edx,cl"},        {{0xD3, 0xFA}, "sar edx,cl"},
        {{0xD3, 0xEA}, "shr edx,cl"},     {{0xD3, 0xF8}, "sar eax,cl"},        {{0xD3, 0xE8}, "shr eax,cl"},
        {{0xC1, 0xFA, 0x1F}, "sar edx,0x1f"}, {{0xC1, 0xE0, 0x01}, "shl eax,0x1"},
        {{0xD1, 0xD2}, "rcl edx,1"},      {{0xD1, 0xD6}, "rcl esi,1"},         {{0xD1, 0xD7}, "rcl edi,1"},
        {{0x11, 0xCA}, "adc edx,ecx"},    {{0x19, 0xCA}, "sbb edx,ecx"},       {{0x21, 0xCA}, "and edx,ecx"},
        {{0x09, 0xCA}, "or edx,ecx"},     {{0x31, 0xCA}, "xor edx,ecx"},       {{0x19, 0xDF}, "sbb edi,ebx"},
        {{0x29, 0xCE}, "sub esi,ecx"},    {{0x39, 0xDF}, "cmp edi,ebx"},       {{0x39, 0xCE}, "cmp esi,ecx"},
        {{0x39, 0xCA}, "cmp edx,ecx"},    {{0x39, 0xC8}, "cmp eax,ecx"},       {{0x09, 0xDE}, "or esi,ebx"},
        {{0x31, 0xDE}, "xor esi,ebx"},    {{0x31, 0xF6}, "xor esi,esi"},       {{0x31, 0xFF}, "xor edi,edi"},
        {{0x31, 0xC9}, "xor ecx,ecx"},    {{0x31, 0xD2}, "xor edx,edx"},       {{0x31, 0xC0}, "xor eax,eax"},
        {{0xF7, 0xE1}, "mul ecx"},        {{0x0F, 0xAF, 0xF9}, "imul edi,ecx"}, {{0x0F, 0xAF, 0xF3}, "imul esi,ebx"},
        {{0x01, 0xFA}, "add edx,edi"},    {{0x01, 0xF2}, "add edx,esi"},       {{0xF7, 0xF6}, "div esi"},
        {{0xF7, 0xF9}, "idiv ecx"},       {{0xF7, 0xD0}, "not eax"},           {{0xF7, 0xD2}, "not edx"},
        {{0xF7, 0xD1}, "not ecx"},        {{0xF7, 0xD3}, "not ebx"},           {{0xF7, 0xD6}, "not esi"},
        {{0xF7, 0xD7}, "not edi"},        {{0x11, 0xC8 + 2}, "adc edx,ecx"},   {{0x11, 0xF0 + 3}, "adc ebx,esi"},
        {{0x11, 0xC8 + 7}, "adc edi,ecx"}, {{0x11, 0xF0 + 2}, "adc edx,esi"},  {{0x4D}, "dec ebp"},
        {{0x55}, "push ebp"},             {{0x5D}, "pop ebp"},                 {{0x52}, "push edx"},
        {{0x56}, "push esi"},             {{0x57}, "push edi"},                {{0x5E}, "pop esi"},
        {{0x5F}, "pop edi"},              {{0x59}, "pop ecx"},                 {{0x89, 0xE5}, "mov ebp,esp"},
        {{0x89, 0xC3}, "mov ebx,eax"},    {{0x89, 0xDE}, "mov esi,ebx"},       {{0x0F, 0xB6, 0xC0}, "movzx eax,al"},
        {{0x0F, 0xBE, 0xC0}, "movsx eax,al"}, {{0x0F, 0xB7, 0xC0}, "movzx eax,ax"}, {{0x0F, 0xBF, 0xC0}, "movsx eax,ax"},
    };
    // These bytes pass through raw unchanged, so the rows check that each hand-written sequence
    // means what its text says. The texts follow objdump closely: a shift by an immediate byte
    // prints 0x1, while the short D1 form prints a bare 1.
    for (const auto& [bytes, text] : raw) {
        // The loop variables refer to the local array, so the bytes are copied for a lambda that
        // outlives it.
        const Bytes copy = bytes;
        add(std::string("raw ") + text, [copy](Encoder& e) { return e.raw(copy); }, bytes, {text});
    }
    return rows;
}

// objdump prints branch targets as absolute addresses, which are known only once a row has been
// placed. For a five-byte call starting at 7, {field} becomes 0x8 and {end} 0xc. Only the first
// occurrence of each token is replaced, and a text without tokens comes back unchanged.
std::string substitute(std::string text, std::size_t start, std::size_t end) {
    for (auto [token, value] : {std::pair<std::string, std::size_t>{"{end}", end}, {"{field}", start + 1}}) {
        if (auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), hex(value));
    }
    return text;
}

// Writes every row into one buffer and disassembles it in a single pass. Decoding them back to
// back also exposes wrong lengths, since an instruction that is too long or too short shifts the
// start of its neighbour.
TEST(X86EncoderJudged, EveryOperationDisassemblesToItsInstruction) {
    const std::vector<Row> rows = operation_rows();
    Encoder e = Encoder::make(1 << 20);
    // Start and end offset of each row, parallel to rows. They are noted while emitting and used
    // later both to cut out the bytes and to check the decoded boundaries.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const Row& row : rows) {
        const std::size_t start = e.bytes().size();
        auto ok = row.op(e);
        ASSERT_TRUE(ok.has_value()) << row.name << ": " << error_text(ok.error());
        spans.emplace_back(start, e.bytes().size());
    }
    auto code = std::move(e).finish();
    ASSERT_TRUE(code.has_value()) << error_text(code.error());

    auto decoded = quarn_codegen_test::objdump_i386(code->bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Runs through the decoded instructions across all rows, advancing once for each expected
    // text, so it stays in step with rows that hold several instructions.
    std::size_t next = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const auto [start, end] = spans[i];
        EXPECT_EQ(show(Bytes(code->bytes.begin() + start, code->bytes.begin() + end)), show(row.bytes)) << row.name;
        // Keeps the index within the decoded list; a disassembly that ends early stops the test
        // here instead of reading past the end.
        ASSERT_LT(next, decoded->size()) << row.name;
        ASSERT_EQ((*decoded)[next].offset, start) << row.name << ": the instructions before it did not end at its start";
        for (const std::string& text : row.texts) {
            ASSERT_LT(next, decoded->size()) << row.name;
            EXPECT_EQ((*decoded)[next].text, substitute(text, start, end)) << row.name;
            ++next;
        }
        // The next instruction must begin where this row ends. The last row has no successor, so
        // the count after the loop covers that case.
        if (next < decoded->size()) {
            EXPECT_EQ((*decoded)[next].offset, end) << row.name << ": decoded into more instructions";
        }
    }
    EXPECT_EQ(next, decoded->size());

    // The second judge decodes the same bytes into as many instructions, without complaint.
    auto llvm = quarn_codegen_test::llvm_mc_i386(code->bytes);
    ASSERT_TRUE(llvm.has_value()) << llvm.error();
    EXPECT_EQ(llvm->diagnostics, "");
    EXPECT_EQ(llvm->texts.size(), decoded->size());
}

// Random operations with random operands: every failed one leaves the length unchanged, and the
// whole buffer disassembles to exactly the successful ones, in order.
TEST(X86EncoderJudged, RandomOperationsDisassembleInOrder) {
    // A fixed seed makes a failing step reproducible, and the trace prints it with any failure.
    // The standard fixes the output sequence of mt19937 for a given seed.
    constexpr std::uint32_t kSeed = 20261215;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 rng(kSeed);
    // Uses a plain remainder instead of a standard distribution, whose results may differ between
    // library implementations. The slight bias does not matter here.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    // Holds both sides of the one-byte limits and both ends of the 32-bit range. The minimum is
    // written as a subtraction because its magnitude does not fit in an int.
    const std::int32_t displacements[] = {0, 1, -1, 127, 128, -128, -129, 0x7FFFFFFF, -0x7FFFFFFF - 1, 0x1234};
    auto random_memory = [&]() {
        // Initializers in braces are evaluated from left to right, so the order of the random
        // draws is fixed. As arguments of a function call they could be drawn in either order.
        MemoryOperand m{kRegisters[pick(8)], std::nullopt, displacements[pick(10)]};
        // About a third of the operands get an index, and esp is deliberately among the
        // candidates, so that the refusal is exercised too.
        if (pick(3) == 0) m.index = ScaledIndex{kRegisters[pick(8)], static_cast<std::uint8_t>(pick(4))};
        return m;
    };
    // Indexed by the numeric value of OperandWidth, so the order must match that enum.
    const char* widths[] = {"BYTE", "WORD", "DWORD"};

    // Kept small relative to the 3000 steps below so that the limit comes into play during the
    // loop and overflow failures mix with operand failures.
    Encoder e = Encoder::make(6000);
    constexpr int kLabels = 40;
    for (int i = 0; i < kLabels; ++i) ASSERT_TRUE(e.new_label());
    // The test's own record of label number and offset, kept apart from the encoder's map so that
    // expected jump targets do not come from the code under test.
    std::map<std::uint32_t, std::size_t> bound;
    // Expected texts; a jump's target is filled in once the labels are bound.
    struct Expected {
        std::size_t offset;
        std::string text;
        std::optional<std::uint32_t> label;
    };
    std::vector<Expected> expected;
    int failures = 0;

    for (int step = 0; step < 3000; ++step) {
        const std::size_t before = e.bytes().size();
        const Register a = kRegisters[pick(8)];
        const Register b = kRegisters[pick(8)];
        const std::string an = kNames32[static_cast<int>(a)];
        const std::string bn = kNames32[static_cast<int>(b)];
        // Half of the immediates are below 200 and the rest span all 32 bits, so small values, for
        // which x86 often has shorter forms, turn up often.
        const std::uint32_t imm = pick(2) ? rng() : static_cast<std::uint32_t>(pick(200));
        Encoder::Result result;
        std::string text;
        std::optional<std::uint32_t> label;
        // The test's prediction. When it is set, the operation must fail with exactly this text,
        // even if the buffer is full as well; when it is empty, running out of room is the one
        // failure accepted.
        std::optional<std::string> operand_error;
        switch (pick(12)) {
            case 0: {
                const int op = pick(5);
                const char* names[] = {"add", "or", "and", "sub", "xor"};
                result = op == 0 ? e.add_reg_reg(a, b) : op == 1 ? e.or_reg_reg(a, b) : op == 2 ? e.and_reg_reg(a, b)
                       : op == 3 ? e.sub_reg_reg(a, b) : e.xor_reg_reg(a, b);
                text = std::string(names[op]) + " " + an + "," + bn;
                break;
            }
            case 1: {
                const int op = pick(4);
                const char* names[] = {"add", "and", "sub", "cmp"};
                result = op == 0 ? e.add_reg_imm32(a, imm) : op == 1 ? e.and_reg_imm32(a, imm)
                       : op == 2 ? e.sub_reg_imm32(a, imm) : e.cmp_reg_imm32(a, imm);
                text = std::string(names[op]) + " " + an + "," + hex(imm);
                break;
            }
            case 2:
                result = e.mov_reg_imm32(a, imm);
                text = "mov " + an + "," + hex(imm);
                break;
            case 3:
                if (pick(2)) {
                    result = e.push_reg(a);
                    text = "push " + an;
                } else {
                    result = e.pop_reg(a);
                    text = "pop " + an;
                }
                break;
            case 4: {
                const MemoryOperand m = random_memory();
                const auto width = static_cast<OperandWidth>(pick(3));
                result = e.mov_memory_from_reg(m, a, width);
                const int r = static_cast<int>(a);
                // The order of these two tests mirrors the encoder: a byte store of esi through an
                // operand with an esp index must complain about esi. Swapping them would make the
                // prediction wrong for operands with both faults.
                if (width == OperandWidth::Byte && r > 3) {
                    operand_error = "register " + std::string(debug_text(a)) + " has no encodable low byte";
                } else if (m.index && m.index->index == Register::Esp) {
                    operand_error = "register Esp cannot be a SIB index";
                }
                // The question mark merely keeps the index inside the four byte names. Such a
                // store has a predicted error, so its text is never compared.
                const std::string source = width == OperandWidth::Byte ? (r < 4 ? kNames8[r] : "?")
                                         : width == OperandWidth::Word ? kNames16[r] : kNames32[r];
                text = "mov " + std::string(widths[static_cast<int>(width)]) + " PTR " + mem_text(m) + "," + source;
                break;
            }
            case 5: {
                const MemoryOperand m = random_memory();
                const auto width = static_cast<OperandWidth>(pick(3));
                // 0 means no extension, while 1 and 2 map to the enum values 0 and 1.
                const int ext = pick(3);
                const std::optional<Extension> extension =
                    ext == 0 ? std::nullopt : std::optional<Extension>(static_cast<Extension>(ext - 1));
                result = e.mov_reg_from_memory(a, m, width, extension);
                // A load is invalid when both sides agree: a dword with an extension (true, true),
                // or a byte or word without one (false, false). This check comes before the one
                // for the index, as in the encoder.
                if ((width == OperandWidth::Dword) == extension.has_value()) {
                    operand_error = "invalid " + (extension ? "Some(" + std::string(debug_text(*extension)) + ")" : std::string("None")) +
                                    " extension for " + std::string(debug_text(width)) + " memory load";
                } else if (m.index && m.index->index == Register::Esp) {
                    operand_error = "register Esp cannot be a SIB index";
                }
                const std::string mnemonic = !extension ? "mov" : *extension == Extension::Zero ? "movzx" : "movsx";
                text = mnemonic + " " + an + "," + widths[static_cast<int>(width)] + " PTR " + mem_text(m);
                break;
            }
            case 6: {
                const MemoryOperand m = random_memory();
                if (pick(2)) {
                    result = e.lea_reg_from_memory(a, m);
                    text = "lea " + an + "," + mem_text(m);
                } else {
                    result = e.mov_memory_imm32(m, imm);
                    text = "mov DWORD PTR " + mem_text(m) + "," + hex(imm);
                }
                // Both operations of this case take the same kind of memory operand, so one
                // prediction covers either branch.
                if (m.index && m.index->index == Register::Esp) operand_error = "register Esp cannot be a SIB index";
                break;
            }
            case 7: {
                const int op = pick(6);
                const char* names[] = {"hlt", "cdq", "ret", "cli", "sti", "int3"};
                result = op == 0 ? e.hlt() : op == 1 ? e.cdq() : op == 2 ? e.ret() : op == 3 ? e.cli()
                       : op == 4 ? e.sti() : e.int3();
                text = names[op];
                break;
            }
            case 8: {
                // Jumps, now and then to a label that was never issued.
                const std::uint32_t target = static_cast<std::uint32_t>(pick(kLabels + 4));
                // The text ends in a space and the target is remembered here, since a forward
                // jump's address is unknown until its label is bound. Targets 40 to 43 were not
                // issued and give the predicted error below.
                label = target;
                if (pick(2)) {
                    result = e.jump(Label{target});
                    text = "jmp ";
                } else {
                    const auto cc = static_cast<std::uint8_t>(pick(16));
                    static constexpr const char* kConditions[] = {"jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
                                                                  "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
                    result = e.jump_if(cc, Label{target});
                    text = std::string(kConditions[cc]) + " ";
                }
                if (target >= kLabels) operand_error = "unknown label L" + std::to_string(target);
                break;
            }
            case 9: {
                const std::uint32_t target = static_cast<std::uint32_t>(pick(kLabels));
                result = e.bind_label(Label{target});
                // A second binding must be refused and must not move the label, so the recorded
                // offset is changed only the first time.
                if (bound.contains(target)) {
                    operand_error = "duplicate binding for label L" + std::to_string(target);
                } else {
                    bound[target] = before;
                }
                // Binding adds no bytes whether it succeeds or fails.
                ASSERT_EQ(e.bytes().size(), before);
                if (!operand_error) {
                    ASSERT_TRUE(result.has_value()) << "step " << step;
                    // Skips the common checks after the switch, which demand that a successful
                    // operation makes the code longer. A duplicate goes on to them and is handled
                    // as a failure.
                    continue;
                }
                break;
            }
            case 10: {
                const int op = pick(4);
                const char* names[] = {"in al,dx", "out dx,eax", "rep movs BYTE PTR es:[edi],BYTE PTR ds:[esi]", "int 0x21"};
                result = op == 0 ? e.in_al_dx() : op == 1 ? e.out_dx_eax() : op == 2 ? e.rep_movsb() : e.software_interrupt(0x21);
                text = names[op];
                break;
            }
            default: {
                // Always the four-byte displacement, whatever its value.
                const std::int32_t disp = displacements[pick(10)];
                result = e.mov_reg_from_ebp_disp32(a, disp);
                // With ebp as base a zero displacement is printed as +0x0, so mem_text gives the
                // right text for this fixed four-byte form too.
                text = "mov " + an + ",DWORD PTR " + mem_text(MemoryOperand{Register::Ebp, std::nullopt, disp});
                break;
            }
        }
        if (!result) {
            ++failures;
            // The length is compared on every failure, operand error and overflow alike, because a
            // partly written instruction would spoil the decoding of all that follows.
            ASSERT_EQ(e.bytes().size(), before) << "step " << step << ": a failed operation appended bytes";
            const std::string message = error_text(result.error());
            if (operand_error) {
                EXPECT_EQ(message, *operand_error) << "step " << step;
            } else {
                // Without a predicted operand error the failure has to be an overflow, and the
                // attempted length must truly lie beyond the limit. Any other error prints its
                // message.
                const auto* overflow = std::get_if<encoder_error::BufferOverflow>(&result.error());
                ASSERT_NE(overflow, nullptr) << "step " << step << ": " << message;
                EXPECT_EQ(overflow->limit, 6000u);
                EXPECT_GT(overflow->attempted_len, 6000u);
            }
            continue;
        }
        // Catches the opposite mistake, an operation that succeeds although its operands should
        // have been refused.
        ASSERT_FALSE(operand_error.has_value()) << "step " << step << ": expected " << *operand_error;
        ASSERT_GT(e.bytes().size(), before);
        expected.push_back(Expected{before, text, label});
    }
    // Makes sure that the failure paths were exercised at all.
    EXPECT_GT(failures, 0);
    // finish refuses a jump to an unbound label, so the labels the loop did not reach are bound
    // here at the end of the code. This works even on a full buffer, and jumps to them show the
    // final length as their target.
    for (std::uint32_t l = 0; l < kLabels; ++l) {
        if (!bound.contains(l)) {
            ASSERT_TRUE(e.bind_label(Label{l}));
            bound[l] = e.bytes().size();
        }
    }
    const std::size_t length = e.bytes().size();
    auto code = std::move(e).finish();
    ASSERT_TRUE(code.has_value()) << error_text(code.error());
    // finish may fill in displacement fields but must not change the length, or the offsets
    // recorded during the loop would no longer apply.
    ASSERT_EQ(code->bytes.size(), length);

    auto decoded = quarn_codegen_test::objdump_i386(code->bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // A jump to the very end decodes as well: objdump names the address past the code.
    ASSERT_EQ(decoded->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string text = expected[i].text;
        // Each target in the list has an offset by now: labels 0 to 39 are all bound, and jumps to
        // higher numbers failed and were not recorded.
        if (expected[i].label) text += hex(bound.at(*expected[i].label));
        // Comparing the offsets as well as the texts pins every instruction boundary, so two
        // errors in length that cancel out further on are still noticed.
        EXPECT_EQ((*decoded)[i].offset, expected[i].offset) << "operation " << i;
        EXPECT_EQ((*decoded)[i].text, text) << "operation " << i;
    }
}

}  // namespace
