// Exact bytes of the x86-64 encoder's forms, its refusals, and the all-or-nothing rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarn_codegen/x86_64/encoder.hpp"

namespace {

using namespace quarn_native::x86_64;
using R = Register;
using W = OperandWidth;

// Joins the bytes as upper-case pairs with one space between them, so {0x0F, 0xA2} becomes "0F A2"
// and an empty buffer becomes an empty string. The expected texts in these tests must use the same
// format, because they are compared as whole strings.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        // The space goes before each byte but the first, which leaves no trailing space to break
        // an exact comparison.
        if (!out.empty()) out += ' ';
        static constexpr char kDigits[] = "0123456789ABCDEF";
        // The high nibble comes first: for 0xC6, b >> 4 is 12 and picks 'C', then b & 15 is 6 and
        // picks '6'.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Runs one operation on a fresh encoder and gives its bytes, failing the test on an error.
using Op = std::function<EncodeResult(Encoder&)>;

// Adapts an operation that returns a field offset to the Op type, so placeholder forms can sit in
// the same table as plain ones. The offset is dropped here; the placeholder test further down
// checks it.
Op field(std::function<FieldResult(Encoder&)> op) {
    // The closure holds its own copy of op, because it is called from the case table after this
    // parameter is gone.
    return [op](Encoder& e) -> EncodeResult {
        auto r = op(e);
        // The two result types carry different values, so the error has to be wrapped again to
        // pass from one to the other.
        if (!r) return std::unexpected(r.error());
        return {};
    };
}

// One row of the byte table: name labels a failure, op runs on a fresh encoder, and bytes is the
// expected output in the format of hex().
struct BytesCase {
    const char* name;
    Op op;
    const char* bytes;
};

// Each row pins one whole instruction. For "mov r9w,r10w" the bytes are 66 for the word width, 45
// for REX with both high register bits, 89 for the opcode, and D1, which is 11 010 001: r10 gives
// 2 in the middle field and r9 gives 1 in the low one.
TEST(X86_64Encoder, FormsWriteTheirExactBytes) {
    // Immediates are cut to the operand width and stored low byte first: 0x1234 added to sil
    // leaves 34, and 0x12345678 on r9w leaves 78 56. A qword operation still carries four
    // immediate bytes, which the processor sign-extends. The last argument of alu_reg_imm lands in
    // the middle field of ModRM, so 7 gives F8 for eax and 5 gives E8 for rax.
    const BytesCase cases[] = {
        // REX, the plain 0x40 for SPL..DIL at byte width, and 66 before REX.
        {"mov sil,al", [](Encoder& e) { return e.mov_reg(R::RSI, R::RAX, W::Byte); }, "40 88 C6"},
        {"mov al,cl", [](Encoder& e) { return e.mov_reg(R::RAX, R::RCX, W::Byte); }, "88 C8"},
        {"mov al,r8b", [](Encoder& e) { return e.mov_reg(R::RAX, R::R8, W::Byte); }, "44 88 C0"},
        {"mov r8,rax", [](Encoder& e) { return e.mov_reg(R::R8, R::RAX, W::Qword); }, "49 89 C0"},
        {"mov ax,bx", [](Encoder& e) { return e.mov_reg(R::RAX, R::RBX, W::Word); }, "66 89 D8"},
        {"mov r9w,r10w", [](Encoder& e) { return e.mov_reg(R::R9, R::R10, W::Word); }, "66 45 89 D1"},
        {"mov esi,edi", [](Encoder& e) { return e.mov_reg(R::RSI, R::RDI, W::Dword); }, "89 FE"},
        {"and rsp,r10", [](Encoder& e) { return e.binary_reg(0x20, 0x21, R::RSP, R::R10, W::Qword); },
         "4C 21 D4"},
        {"cmp dil,al", [](Encoder& e) { return e.binary_reg(0x38, 0x39, R::RDI, R::RAX, W::Byte); },
         "40 38 C7"},
        {"test cl,bpl", [](Encoder& e) { return e.test_reg(R::RCX, R::RBP, W::Byte); }, "40 84 E9"},
        {"test rax,rax", [](Encoder& e) { return e.test_reg(R::RAX, R::RAX, W::Qword); }, "48 85 C0"},
        {"cmp eax,imm32", [](Encoder& e) { return e.alu_reg_imm(R::RAX, 0x01020304, W::Dword, 7); },
         "81 F8 04 03 02 01"},
        {"add sil,imm8", [](Encoder& e) { return e.alu_reg_imm(R::RSI, 0x1234, W::Byte, 0); },
         "40 80 C6 34"},
        {"and r9w,imm16", [](Encoder& e) { return e.alu_reg_imm(R::R9, 0x12345678, W::Word, 4); },
         "66 41 81 E1 78 56"},
        {"sub rax,-1", [](Encoder& e) { return e.alu_reg_imm(R::RAX, -1, W::Qword, 5); },
         "48 81 E8 FF FF FF FF"},
        {"imul r8,rcx", [](Encoder& e) { return e.imul_reg(R::R8, R::RCX, W::Qword); }, "4C 0F AF C1"},
        {"imul ax,cx,imm16", [](Encoder& e) { return e.imul_reg_imm32(R::RAX, R::RCX, 0x1234, W::Word); },
         "66 69 C1 34 12"},
        {"imul edx,r11d,imm32", [](Encoder& e) { return e.imul_reg_imm32(R::RDX, R::R11, 7, W::Dword); },
         "41 69 D3 07 00 00 00"},
        {"idiv rcx", [](Encoder& e) { return e.div_reg(R::RCX, true, W::Qword); }, "48 F7 F9"},
        {"div r10d", [](Encoder& e) { return e.div_reg(R::R10, false, W::Dword); }, "41 F7 F2"},
        {"neg dil", [](Encoder& e) { return e.neg_reg(R::RDI, W::Byte); }, "40 F6 DF"},
        {"not r15", [](Encoder& e) { return e.not_reg(R::R15, W::Qword); }, "49 F7 D7"},
        {"shl ax,cl", [](Encoder& e) { return e.shift_reg_by_cl(R::RAX, ShiftKind::Shl, W::Word); }, "66 D3 E0"},
        {"shr spl,cl", [](Encoder& e) { return e.shift_reg_by_cl(R::RSP, ShiftKind::Shr, W::Byte); }, "40 D2 EC"},
        {"sar r12,cl", [](Encoder& e) { return e.shift_reg_by_cl(R::R12, ShiftKind::Sar, W::Qword); }, "49 D3 FC"},
        {"mov r9d,1", [](Encoder& e) { return e.mov_imm32(R::R9, 1); }, "41 B9 01 00 00 00"},
        {"mov edi,imm32", [](Encoder& e) { return e.mov_imm32(R::RDI, 0xFFFFFFFF); }, "BF FF FF FF FF"},
        {"movabs rax", [](Encoder& e) { return e.mov_imm64(R::RAX, 0x0102030405060708); },
         "48 B8 08 07 06 05 04 03 02 01"},
        {"movabs r11", [](Encoder& e) { return e.mov_imm64(R::R11, 1); }, "49 BB 01 00 00 00 00 00 00 00"},
        {"add rsp,16", [](Encoder& e) { return e.add_imm32(R::RSP, 16); }, "48 81 C4 10 00 00 00"},
        {"sub r13,-2", [](Encoder& e) { return e.sub_imm32(R::R13, -2); }, "49 81 ED FE FF FF FF"},
        {"push r15", [](Encoder& e) { return e.push(R::R15); }, "41 57"},
        {"push rbp", [](Encoder& e) { return e.push(R::RBP); }, "55"},
        {"pop rbx", [](Encoder& e) { return e.pop(R::RBX); }, "5B"},
        {"pop r8", [](Encoder& e) { return e.pop(R::R8); }, "41 58"},
        // Memory operands: SIB 24 under RSP and R12, RBP and R13 need nothing, disp32 in full.
        {"store [rsp+8]", [](Encoder& e) { return e.mov_base_disp32_from_reg(R::RSP, 8, R::RAX, W::Qword); },
         "48 89 84 24 08 00 00 00"},
        {"store [rbp+8]", [](Encoder& e) { return e.mov_base_disp32_from_reg(R::RBP, 8, R::RAX, W::Qword); },
         "48 89 85 08 00 00 00"},
        {"store byte sil", [](Encoder& e) { return e.mov_base_disp32_from_reg(R::RBP, 0, R::RSI, W::Byte); },
         "40 88 B5 00 00 00 00"},
        {"store byte base rsi", [](Encoder& e) { return e.mov_base_disp32_from_reg(R::RSI, 0, R::RAX, W::Byte); },
         "88 86 00 00 00 00"},
        {"store word [r13-8]", [](Encoder& e) { return e.mov_base_disp32_from_reg(R::R13, -8, R::R9, W::Word); },
         "66 45 89 8D F8 FF FF FF"},
        {"lea rax,[r12]", [](Encoder& e) { return e.lea_base_disp32(R::RAX, R::R12, 0); },
         "49 8D 84 24 00 00 00 00"},
        {"lea r10,[rbp-16]", [](Encoder& e) { return e.lea_base_disp32(R::R10, R::RBP, -16); },
         "4C 8D 95 F0 FF FF FF"},
        {"load rax,[rbp-8]", [](Encoder& e) { return e.mov_reg_from_base_disp32(R::RAX, R::RBP, -8, W::Qword); },
         "48 8B 85 F8 FF FF FF"},
        {"load dx,[r12+4]", [](Encoder& e) { return e.mov_reg_from_base_disp32(R::RDX, R::R12, 4, W::Word); },
         "66 41 8B 94 24 04 00 00 00"},
        {"load ecx,[rax]", [](Encoder& e) { return e.mov_reg_from_base_disp32(R::RCX, R::RAX, 0, W::Dword); },
         "8B 88 00 00 00 00"},
        {"movzx byte mem", [](Encoder& e) { return e.movzx_reg_from_base_disp32(R::R8, R::RSP, 16, W::Byte); },
         "4C 0F B6 84 24 10 00 00 00"},
        {"movzx word mem", [](Encoder& e) { return e.movzx_reg_from_base_disp32(R::RAX, R::R13, 2, W::Word); },
         "49 0F B7 85 02 00 00 00"},
        {"movzx r9,cl", [](Encoder& e) { return e.movzx_byte_to_qword(R::R9, R::RCX); }, "4C 0F B6 C9"},
        {"movzx rax,r11w", [](Encoder& e) { return e.movzx_word_to_qword(R::RAX, R::R11); }, "49 0F B7 C3"},
        {"call rax", [](Encoder& e) { return e.call_indirect(R::RAX); }, "48 FF D0"},
        {"call r11", [](Encoder& e) { return e.call_indirect(R::R11); }, "49 FF D3"},
        {"call rel -5", [](Encoder& e) { return e.call_relative(-5); }, "E8 FB FF FF FF"},
        {"call rel max", [](Encoder& e) { return e.call_relative(0x7FFFFFFF); }, "E8 FF FF FF 7F"},
        {"call placeholder", field([](Encoder& e) { return e.call_relative_placeholder(); }), "E8 00 00 00 00"},
        {"jmp placeholder", field([](Encoder& e) { return e.jump_relative_placeholder(); }), "E9 00 00 00 00"},
        {"jne placeholder", field([](Encoder& e) { return e.jump_if_placeholder(Condition::NE); }),
         "0F 85 00 00 00 00"},
        {"jp placeholder", field([](Encoder& e) { return e.jump_if_placeholder(Condition::P); }),
         "0F 8A 00 00 00 00"},
        {"lea r14,[rip]", field([](Encoder& e) { return e.lea_rip_relative_placeholder(R::R14); }),
         "4C 8D 35 00 00 00 00"},
        {"call [rip]", field([](Encoder& e) { return e.call_rip_relative_placeholder(); }), "FF 15 00 00 00 00"},
        // Added sign-extension and SETcc forms.
        {"cdq", [](Encoder& e) { return e.cdq(); }, "99"},
        {"cqo", [](Encoder& e) { return e.cqo(); }, "48 99"},
        {"setnp cl", [](Encoder& e) { return e.setcc(Condition::NP, R::RCX); }, "0F 9B C1"},
        {"sete sil", [](Encoder& e) { return e.setcc(Condition::E, R::RSI); }, "40 0F 94 C6"},
        {"setl r12b", [](Encoder& e) { return e.setcc(Condition::L, R::R12); }, "41 0F 9C C4"},
        // System, port and SSE forms.
        {"int 0x80", [](Encoder& e) { return e.software_interrupt(0x80); }, "CD 80"},
        {"iretq", [](Encoder& e) { return e.iretq(); }, "48 CF"},
        {"in ax,dx", [](Encoder& e) { return e.in16(); }, "66 ED"},
        {"ltr ax", [](Encoder& e) { return e.ltr_ax(); }, "0F 00 D8"},
        {"movq xmm0,rax", [](Encoder& e) { return e.mov_xmm_from_gpr(0, R::RAX, W::Qword); }, "66 48 0F 6E C0"},
        {"movq xmm7,r9", [](Encoder& e) { return e.mov_xmm_from_gpr(7, R::R9, W::Qword); }, "66 49 0F 6E F9"},
        {"movd r8d,xmm1", [](Encoder& e) { return e.mov_gpr_from_xmm(R::R8, 1, W::Dword); }, "66 41 0F 7E C8"},
        {"movd eax,xmm2", [](Encoder& e) { return e.mov_gpr_from_xmm(R::RAX, 2, W::Dword); }, "66 0F 7E D0"},
        {"ucomiss", [](Encoder& e) { return e.ucomis(0, 1, W::Dword); }, "0F 2E C1"},
        {"ucomisd", [](Encoder& e) { return e.ucomis(0, 1, W::Qword); }, "66 0F 2E C1"},
        {"addsd", [](Encoder& e) { return e.sse_scalar(0x58, 0, 1, W::Qword); }, "F2 0F 58 C1"},
        {"divss", [](Encoder& e) { return e.sse_scalar(0x5E, 3, 6, W::Dword); }, "F3 0F 5E DE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new encoder for each row makes its bytes start at offset zero. The limit of 64 is well
        // above the longest row, a movabs of ten bytes, so capacity plays no part here.
        Encoder e = Encoder::make(64);
        const auto result = c.op(e);
        // The message is evaluated only when the assertion fails, which matters because error()
        // may be read only when there is no value. A refusal ends the whole test.
        ASSERT_TRUE(result.has_value()) << display(result.error());
        // A byte mismatch is not fatal, so the remaining rows still run and one run shows every
        // wrong form.
        EXPECT_EQ(hex(e.bytes), c.bytes);
    }
}

// Ties the numeric order of Condition to its opcode bytes. Inserting or reordering an enumerator
// shifts the table and fails here.
TEST(X86_64Encoder, ConditionTableGivesJccAndSetccBytes) {
    // These are the second opcode bytes after 0F, listed in enumerator order. Index 1 is 0x85, the
    // byte that the jne placeholder row above also expects.
    const std::uint8_t jcc[] = {0x84, 0x85, 0x82, 0x86, 0x87, 0x83, 0x8C, 0x8E, 0x8F, 0x8D, 0x8A, 0x8B};
    // The bound must equal the length of jcc; a new condition needs both a new table entry and a
    // larger bound.
    for (std::uint8_t i = 0; i < 12; ++i) {
        const auto c = static_cast<Condition>(i);
        // The index is cast to int so that a failure prints a number; a uint8_t would be streamed
        // as a character.
        EXPECT_EQ(jcc_byte(c), jcc[i]) << int(i);
        // The SETcc opcode lies 0x10 above the matching Jcc one: 0x8B for NP becomes 0x9B, as in
        // the "setnp cl" row. The sum is computed as an int, and its largest value here is 0x9F.
        EXPECT_EQ(setcc_byte(c), jcc[i] + 0x10) << int(i);
    }
}

// Builds one buffer step by step, so each expected offset depends on the lengths of all
// instructions before it. Adding, removing or moving a call changes every later number in this
// test.
TEST(X86_64Encoder, PlaceholdersReturnTheirFieldAndPatchCountsFromTheFieldEnd) {
    Encoder e = Encoder::make(64);
    auto jne = e.jump_if_placeholder(Condition::NE);
    ASSERT_TRUE(jne.has_value());
    // The field follows the two opcode bytes 0F 85, so it starts at offset 2 and ends at 6.
    EXPECT_EQ(*jne, 2u);
    ASSERT_TRUE(e.patch_rel32(*jne, 0).has_value());
    // The displacement counts from the end of the field: target 0 minus (2 + 4) is -6, stored as
    // FA FF FF FF.
    EXPECT_EQ(hex(e.bytes), "0F 85 FA FF FF FF");

    // Each placeholder's field is the last four bytes of its instruction, counted from its start.
    ASSERT_TRUE(e.push(R::RAX).has_value());  // 6
    // The push took offset 6, so the call's E8 is at 7 and its field at 8.
    EXPECT_EQ(*e.call_relative_placeholder(), 8u);
    EXPECT_EQ(*e.jump_relative_placeholder(), 13u);
    // The jump ends at 17, and this lea has three bytes (REX, opcode, ModRM) before its field,
    // hence 20.
    EXPECT_EQ(*e.lea_rip_relative_placeholder(R::RAX), 20u);
    // The lea ends at 24 and FF 15 takes two bytes, hence 26, which makes 30 the end of the
    // buffer.
    EXPECT_EQ(*e.call_rip_relative_placeholder(), 26u);
    ASSERT_EQ(e.length(), 30u);
    // A forward patch: the call at 7..11 lands on the last instruction's end.
    ASSERT_TRUE(e.patch_rel32(8, 30).has_value());
    // The slice holds just the five bytes of the call. Its field ends at 12, so target 30 gives
    // 18, or 0x12.
    EXPECT_EQ(hex(std::vector<std::uint8_t>(e.bytes.begin() + 7, e.bytes.begin() + 12)), "E8 12 00 00 00");
    // Patching the last field of the buffer is allowed (field + 4 == length).
    ASSERT_TRUE(e.patch_rel32(26, 0).has_value());
    // The field ends at 30, so target 0 gives -30, whose low byte is 0xE2.
    EXPECT_EQ(hex(std::vector<std::uint8_t>(e.bytes.end() - 4, e.bytes.end())), "E2 FF FF FF");
}

// Checks three things for each refusal: the error value, its displayed text, and that the buffer
// is byte for byte what it was before the call.
TEST(X86_64Encoder, RefusedOperandsGiveTheirTextsAndWriteNothing) {
    struct Case {
        Op op;
        // Serves as expected message and as failure label, so rows that share a text cannot be
        // told apart by the trace alone.
        const char* text;
    };
    // The rows cover widths a form does not take and registers outside the first four for the byte
    // movzx. The last row patches a field at 2 in a two-byte buffer, where the field would end at
    // 6.
    const Case cases[] = {
        {[](Encoder& e) { return e.imul_reg_imm32(R::RAX, R::RCX, 1, W::Byte); },
         "three-operand imul does not accept byte width"},
        {[](Encoder& e) { return e.imul_reg(R::RAX, R::RCX, W::Byte); }, "two-operand imul does not accept byte width"},
        {[](Encoder& e) { return e.div_reg(R::RCX, true, W::Byte); }, "QUARN64 division requires a 16/32/64-bit divisor"},
        {[](Encoder& e) { return e.mov_reg_from_base_disp32(R::RAX, R::RBP, 0, W::Byte); },
         "byte loads require an explicit extension form"},
        {[](Encoder& e) { return e.movzx_reg_from_base_disp32(R::RAX, R::RBP, 0, W::Dword); },
         "movzx memory source must be byte or word"},
        {[](Encoder& e) { return e.movzx_reg_from_base_disp32(R::RAX, R::RBP, 0, W::Qword); },
         "movzx memory source must be byte or word"},
        {[](Encoder& e) { return e.movzx_byte_to_qword(R::RAX, R::RSP); }, "byte source currently requires AL/CL/DL/BL"},
        {[](Encoder& e) { return e.movzx_byte_to_qword(R::RAX, R::R8); }, "byte source currently requires AL/CL/DL/BL"},
        {[](Encoder& e) { return e.mov_gpr_from_xmm(R::RAX, 0, W::Byte); }, "MOVD/MOVQ requires dword or qword"},
        {[](Encoder& e) { return e.mov_xmm_from_gpr(0, R::RAX, W::Word); }, "MOVD/MOVQ requires dword or qword"},
        {[](Encoder& e) { return e.ucomis(0, 1, W::Word); }, "UCOMIS requires f32 or f64"},
        {[](Encoder& e) { return e.ucomis(0, 1, W::Byte); }, "UCOMIS requires f32 or f64"},
        {[](Encoder& e) { return e.sse_scalar(0x58, 0, 1, W::Word); }, "scalar SSE requires f32 or f64"},
        {[](Encoder& e) { return e.patch_rel32(2, 0); }, "relative patch is outside encoded bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Encoder e = Encoder::make(64);
        // Two bytes are written first, so a refusal that cleared or shortened the buffer would
        // show up as well as one that left part of an instruction behind.
        ASSERT_TRUE(e.cpuid().has_value());
        // This is a copy, not a reference; a reference would change along with the buffer and the
        // final comparison would prove nothing.
        const auto before = e.bytes;
        const auto result = c.op(e);
        ASSERT_FALSE(result.has_value());
        // Compares the complete error, so the refusal must be a Message and not another kind that
        // happens to display alike.
        EXPECT_EQ(result.error(), (EncodeError{EncodeError::Message{c.text}}));
        EXPECT_EQ(display(result.error()), c.text);
        EXPECT_EQ(e.bytes, before);
    }
}

// An instruction is weighed as a whole before its first byte is stored. Capacity holds the bytes
// needed, then the bytes left.
TEST(X86_64Encoder, CapacityCountsTheWholeInstructionAndTheRoomLeft) {
    Encoder e = Encoder::make(4);
    auto call = e.call_relative_placeholder();
    ASSERT_FALSE(call.has_value());
    // The call takes five bytes, one opcode and four of displacement, against a limit of four.
    EXPECT_EQ(call.error(), (EncodeError{EncodeError::Capacity{5, 4}}));
    EXPECT_EQ(display(call.error()), "encoder capacity needs 5 bytes but only 4 remain");
    // The opcode byte alone would have fitted, so an empty buffer shows that nothing is written
    // ahead of the check.
    EXPECT_TRUE(e.bytes.empty());

    // Exactly filling the limit is allowed; the next byte is not.
    ASSERT_TRUE(e.cpuid().has_value());
    // The refused call used up no room: cpuid and ud2 take two bytes each and reach the limit of
    // four exactly.
    ASSERT_TRUE(e.ud2().has_value());
    auto full = e.hlt();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(display(full.error()), "encoder capacity needs 1 bytes but only 0 remain");
    EXPECT_EQ(hex(e.bytes), "0F A2 0F 0B");

    // A buffer already longer than its limit has no room at all.
    Encoder over{{1, 2, 3, 4, 5, 6}, 3};
    auto mov = over.mov_imm64(R::RAX, 0);
    ASSERT_FALSE(mov.has_value());
    // The need is two bytes for REX and opcode plus eight for the immediate. The room is reported
    // as 0; a plain unsigned 3 - 6 would wrap to a huge number and let the write through.
    EXPECT_EQ(mov.error(), (EncodeError{EncodeError::Capacity{10, 0}}));
    EXPECT_EQ(over.bytes.size(), 6u);
}

// Covers both ends of the signed 32-bit range, for patches and for direct calls, and which error
// is given when a field position is itself impossible.
TEST(X86_64Encoder, RelativeDisplacementsOutsideI32AreRefused) {
    struct Case {
        const char* name;
        std::uint64_t field;
        std::uint64_t target;
        EncodeError error;
    };
    const EncodeError overflow{EncodeError::DisplacementOverflow{}};
    const EncodeError outside{EncodeError::Message{"relative patch is outside encoded bytes"}};
    // UINT64_MAX - 3 is the smallest field for which adding 4 wraps, and wrapping counts as an
    // overflow, not as a position outside the bytes. A field at 5 would end at 9 in an 8-byte
    // buffer. Field 4 ends exactly at 8 and passes that check, so its row fails on distance alone.
    // A target of 2^31 + 4 from field 0 gives 2^31, one more than fits.
    const Case cases[] = {
        {"field + 4 wraps", UINT64_MAX - 1, 0, overflow},
        {"field + 4 wraps at the edge", UINT64_MAX - 3, 0, overflow},
        {"field at length - 3", 8 - 3, 0, outside},
        {"field beyond the bytes", 100, 0, outside},
        {"negative target", 0, static_cast<std::uint64_t>(-1), overflow},
        {"distance 2^31", 0, (std::uint64_t{1} << 31) + 4, overflow},
        {"far target", 4, std::uint64_t{1} << 40, overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e = Encoder::make(64);
        ASSERT_TRUE(e.jump_relative_placeholder().has_value());
        ASSERT_TRUE(e.push(R::RAX).has_value());
        ASSERT_TRUE(e.push(R::RBX).has_value());
        ASSERT_TRUE(e.push(R::RCX).has_value());
        // The jump takes five bytes and each push one. The "length - 3" and "far target" rows rely
        // on this total of 8.
        ASSERT_EQ(e.length(), 8u);
        const auto before = e.bytes;
        const auto result = e.patch_rel32(c.field, c.target);
        ASSERT_FALSE(result.has_value());
        // The kind of error is part of the contract, so a row that is refused for the wrong reason
        // fails too.
        EXPECT_EQ(result.error(), c.error) << display(result.error());
        EXPECT_EQ(e.bytes, before);
    }
    EXPECT_EQ(display(overflow), "relative displacement does not fit i32");

    // The largest forward distance still fits.
    Encoder e = Encoder::make(64);
    ASSERT_TRUE(e.jump_relative_placeholder().has_value());
    // The field at 1 ends at 5, so the distance is exactly 0x7FFFFFFF. The target lies far beyond
    // the buffer, which shows that only the field must be inside the encoded bytes.
    ASSERT_TRUE(e.patch_rel32(1, 5 + 0x7FFFFFFFull).has_value());
    EXPECT_EQ(hex(e.bytes), "E9 FF FF FF 7F");

    // call_relative checks its operand before its room.
    for (const std::int64_t d : {std::int64_t{1} << 31, -(std::int64_t{1} << 31) - 1, INT64_MIN}) {
        // A limit of 2 could not hold the five-byte call either, so a capacity error here would
        // mean that the checks had changed order.
        Encoder c = Encoder::make(2);
        const auto result = c.call_relative(d);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), overflow);
        EXPECT_TRUE(c.bytes.empty());
    }
    Encoder c = Encoder::make(8);
    // The lowest displacement, -2^31, is still accepted and is stored low byte first as 00 00 00
    // 80.
    ASSERT_TRUE(c.call_relative(-(std::int64_t{1} << 31)).has_value());
    EXPECT_EQ(hex(c.bytes), "E8 00 00 00 80");
}

TEST(X86_64Encoder, MakeReservesAtMostFourKibibytesAndTakesTheBytes) {
    Encoder big = Encoder::make(0x400000);
    EXPECT_EQ(big.limit, 0x400000u);
    // The capacity is checked from below only, because a vector may allocate more than it was
    // asked to reserve.
    EXPECT_GE(big.bytes.capacity(), 4096u);
    EXPECT_TRUE(big.bytes.empty());
    Encoder small = Encoder::make(3);
    // The limit is kept exactly as given, with no rounding up to the reserved size.
    EXPECT_EQ(small.limit, 3u);
    ASSERT_TRUE(small.ret().has_value());
    ASSERT_TRUE(small.int3().has_value());
    // take_bytes is called on an rvalue, so small must not be read after this line.
    EXPECT_EQ(std::move(small).take_bytes(), (std::vector<std::uint8_t>{0xC3, 0xCC}));
}

}  // namespace
