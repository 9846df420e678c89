// The encoder judged by real tools: a generated sweep over every register, width, base, condition
// and fixed form is decoded by objdump and compared line by line with Intel text built from
// register-name tables; the forms that nasm encodes the same way are assembled by nasm and
// compared byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../common/test_support.hpp"
#include "quarn_codegen/x86_64/encoder.hpp"
#include "support/process.hpp"

namespace {

using namespace quarn_native::x86_64;
using W = OperandWidth;

// The row is the numeric value of OperandWidth and the column the hardware register number, so
// kNames[1][9] is "r9w". Byte columns 4 to 7 are spl to dil, not ah to bh, because the encoder
// writes a REX prefix for them.
constexpr const char* kNames[4][16] = {
    {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil", "r8b", "r9b", "r10b", "r11b", "r12b", "r13b",
     "r14b", "r15b"},
    {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di", "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w",
     "r15w"},
    {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "r8d", "r9d", "r10d", "r11d", "r12d", "r13d",
     "r14d", "r15d"},
    {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
     "r15"},
};
// Indexed by width like kNames; this is the size wording objdump puts before a memory operand,
// while nasm takes the shorter words below.
constexpr const char* kObjdumpPtr[4] = {"BYTE PTR", "WORD PTR", "DWORD PTR", "QWORD PTR"};
constexpr const char* kNasmSize[4] = {"byte", "word", "dword", "qword"};
// The order must match the numeric values of Condition, since the sweep casts a plain index to it
// and uses the same index here.
constexpr const char* kConditionNames[12] = {"e", "ne", "b", "be", "a", "ae", "l", "le", "g", "ge", "p", "np"};
// Listed in the order of the rows above, from byte to qword.
constexpr W kWidths[4] = {W::Byte, W::Word, W::Dword, W::Qword};

// Lower-case hexadecimal without leading zeros, as objdump prints numbers.
std::string hexnum(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // A do loop, so that zero still yields one digit, "0", as needed for displacements such as
    // [rip+0x0].
    do {
        // The lowest digit comes out first, so each new one goes in front: 0x1f yields 'f', then
        // "1f".
        out.insert(out.begin(), kDigits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Both indexes are used unchecked: n has to be 0 to 15.
std::string reg(unsigned n, W w) { return kNames[static_cast<unsigned>(w)][n]; }
// Depends on the enumerators having the hardware numbers, so that r(1) is the register named in
// column 1, rcx.
Register r(unsigned n) { return static_cast<Register>(n); }

// The sign is printed apart from the magnitude: -8 gives "-0x8". Zero gives "+0x0", because the
// displacement is present in the encoding even when it is zero. The value is widened before it is
// negated, since the lowest 32-bit value has no positive counterpart in 32 bits.
std::string objdump_disp(std::int32_t d) {
    return d < 0 ? "-0x" + hexnum(static_cast<std::uint64_t>(-static_cast<std::int64_t>(d)))
                 : "+0x" + hexnum(static_cast<std::uint64_t>(d));
}
std::string objdump_mem(unsigned base, std::int32_t d) {
    return "[" + reg(base, W::Qword) + objdump_disp(d) + "]";
}
// The word dword makes nasm keep a four-byte displacement; left alone it would choose a one-byte
// one, or none, for the small values used here. The number is written in decimal, as in "[dword
// rsp+16]".
std::string nasm_mem(unsigned base, std::int32_t d) {
    // Widened before negation for the same reason as in objdump_disp.
    const std::int64_t magnitude = d < 0 ? -static_cast<std::int64_t>(d) : d;
    return "[dword " + reg(base, W::Qword) + (d < 0 ? "-" : "+") + std::to_string(magnitude) + "]";
}

// One encoded instruction as the half-open byte range start to end, with the texts the two tools
// are held to.
struct Entry {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string objdump;  // expected Intel text as objdump prints it
    std::string nasm;     // the same instruction for nasm, or empty when nasm picks another form
};

// Appends instructions one at a time and remembers where each one lies and how it reads.
struct Sweep {
    // A limit of 16 MiB keeps capacity refusals out of the sweep.
    Encoder encoder = Encoder::make(std::uint64_t{1} << 24);
    std::vector<Entry> entries;

    // The encoder call is an argument, so it has finished by the time this body runs and length()
    // is already the instruction's end. A failed assertion returns from add only, not from the
    // test; the tests therefore check HasFailure() after building the sweep.
    void add(const EncodeResult& result, std::string objdump, std::string nasm = {}) {
        ASSERT_TRUE(result.has_value()) << objdump << ": " << display(result.error());
        // Each entry begins where the last one ended. An instruction encoded without its own add
        // call would be counted as part of the next entry.
        const std::uint64_t start = entries.empty() ? 0 : entries.back().end;
        entries.push_back({start, encoder.length(), std::move(objdump), std::move(nasm)});
    }
    // Takes the forms that return a field offset, checks that offset, then records the entry
    // through the other overload by passing it a successful result.
    void add(const FieldResult& result, std::string objdump, std::string nasm = {}) {
        ASSERT_TRUE(result.has_value()) << objdump << ": " << display(result.error());
        // The four displacement bytes end the instruction, so the field must start four bytes
        // before the current length.
        EXPECT_EQ(*result, encoder.length() - 4) << objdump;
        add(EncodeResult{}, std::move(objdump), std::move(nasm));
    }
    std::uint64_t end() const { return encoder.length(); }
};

// Both tool tests build their own copy from this function. Its loops use fixed values only, so
// each build gives the same instructions in the same order.
Sweep build_sweep() {
    Sweep s;
    Encoder& e = s.encoder;
    // A positive, a negative and a zero displacement. All three would fit shorter encodings, so
    // they show that the encoder keeps the four-byte form.
    const std::int32_t disps[3] = {0x10, -8, 0};
    struct Alu {
        const char* name;
        // digit is the opcode extension for the immediate form. For each row below it equals
        // byte_opcode >> 3, as with sub: 0x28 >> 3 is 5.
        std::uint8_t byte_opcode, full_opcode, digit;
    };
    const Alu alus[] = {{"add", 0x00, 0x01, 0}, {"or", 0x08, 0x09, 1}, {"and", 0x20, 0x21, 4},
                        {"sub", 0x28, 0x29, 5}, {"xor", 0x30, 0x31, 6}, {"cmp", 0x38, 0x39, 7}};
    // Four different bytes make a wrong byte order or a wrong cut visible. The value and its low
    // word are too large for a sign-extended one-byte immediate, so nasm has no shorter form of
    // that kind to pick.
    const std::int32_t imm = 0x12345678;
    // The immediate as it reads after the cut to each width. The top bit is clear, so sign
    // extension to a qword leaves the text unchanged.
    const std::string imm_text[4] = {"0x78", "0x5678", "0x12345678", "0x12345678"};

    for (const W w : kWidths) {
        const auto wi = static_cast<unsigned>(w);
        for (unsigned d = 0; d < 16; ++d) {
            for (unsigned sr = 0; sr < 16; ++sr) {
                // objdump prints no space after the comma, and its text is compared exactly, so
                // the two tools get separate strings.
                const std::string pair = reg(d, w) + "," + reg(sr, w);
                const std::string npair = reg(d, w) + ", " + reg(sr, w);
                s.add(e.mov_reg(r(d), r(sr), w), "mov " + pair, "mov " + npair);
                s.add(e.test_reg(r(d), r(sr), w), "test " + pair, "test " + npair);
                for (const auto& a : alus) {
                    // Both opcodes are passed each time, and the encoder picks by width: the first
                    // for bytes, the second for the wider operands.
                    s.add(e.binary_reg(a.byte_opcode, a.full_opcode, r(d), r(sr), w),
                          std::string(a.name) + " " + pair, std::string(a.name) + " " + npair);
                }
                // The encoder refuses byte width for both imul forms, and a refusal would fail the
                // sweep.
                if (w != W::Byte) {
                    s.add(e.imul_reg(r(d), r(sr), w), "imul " + pair, "imul " + npair);
                    s.add(e.imul_reg_imm32(r(d), r(sr), imm, w), "imul " + pair + "," + imm_text[wi],
                          "imul " + npair + ", " + imm_text[wi]);
                }
            }
            const std::string one = reg(d, w);
            for (const auto& a : alus) {
                // nasm prefers the short accumulator form for AL/AX/EAX/RAX.
                s.add(e.alu_reg_imm(r(d), imm, w, a.digit), std::string(a.name) + " " + one + "," + imm_text[wi],
                      d == 0 ? "" : std::string(a.name) + " " + one + ", " + imm_text[wi]);
            }
            // Division refuses byte divisors as well.
            if (w != W::Byte) {
                s.add(e.div_reg(r(d), false, w), "div " + one, "div " + one);
                s.add(e.div_reg(r(d), true, w), "idiv " + one, "idiv " + one);
            }
            s.add(e.neg_reg(r(d), w), "neg " + one, "neg " + one);
            s.add(e.not_reg(r(d), w), "not " + one, "not " + one);
            s.add(e.shift_reg_by_cl(r(d), ShiftKind::Shl, w), "shl " + one + ",cl", "shl " + one + ", cl");
            s.add(e.shift_reg_by_cl(r(d), ShiftKind::Shr, w), "shr " + one + ",cl", "shr " + one + ", cl");
            s.add(e.shift_reg_by_cl(r(d), ShiftKind::Sar, w), "sar " + one + ",cl", "sar " + one + ", cl");
        }
    }

    for (unsigned n = 0; n < 16; ++n) {
        const std::string q = reg(n, W::Qword), dw = reg(n, W::Dword);
        // The text names the 32-bit register, because this form writes only a 32-bit immediate;
        // the processor clears the upper half.
        s.add(e.mov_imm32(r(n), 0x12345678), "mov " + dw + ",0x12345678", "mov " + dw + ", 0x12345678");
        // strict qword holds nasm to the eight-byte immediate, the form objdump calls movabs.
        s.add(e.mov_imm64(r(n), 0x1122334455667788), "movabs " + q + ",0x1122334455667788",
              "mov " + q + ", strict qword 0x1122334455667788");
        // For rax nasm would choose the shorter accumulator form, so that entry has no nasm text
        // and is judged by objdump alone.
        s.add(e.add_imm32(r(n), imm), "add " + q + ",0x12345678", n == 0 ? "" : "add " + q + ", 0x12345678");
        s.add(e.sub_imm32(r(n), imm), "sub " + q + ",0x12345678", n == 0 ? "" : "sub " + q + ", 0x12345678");
        s.add(e.push(r(n)), "push " + q, "push " + q);
        s.add(e.pop(r(n)), "pop " + q, "pop " + q);
        // REX.W is redundant on an indirect call; objdump names it and nasm leaves it out.
        s.add(e.call_indirect(r(n)), std::string(n < 8 ? "rex.W" : "rex.WB") + " call " + q);
        for (unsigned c = 0; c < 12; ++c) {
            const std::string name = std::string("set") + kConditionNames[c];
            s.add(e.setcc(static_cast<Condition>(c), r(n)), name + " " + reg(n, W::Byte),
                  name + " " + reg(n, W::Byte));
        }
        // The byte source must be al, cl, dl or bl, registers 0 to 3; the encoder refuses the
        // others. The word form below takes all sixteen.
        if (n < 4) {
            for (unsigned d = 0; d < 16; ++d) {
                s.add(e.movzx_byte_to_qword(r(d), r(n)), "movzx " + reg(d, W::Qword) + "," + reg(n, W::Byte),
                      "movzx " + reg(d, W::Qword) + ", " + reg(n, W::Byte));
            }
        }
        for (unsigned d = 0; d < 16; ++d) {
            s.add(e.movzx_word_to_qword(r(d), r(n)), "movzx " + reg(d, W::Qword) + "," + reg(n, W::Word),
                  "movzx " + reg(d, W::Qword) + ", " + reg(n, W::Word));
        }
        auto lea = e.lea_rip_relative_placeholder(r(n));
        // This lea is seven bytes long and a zero displacement points at the next instruction,
        // which nasm writes as $+7, with $ being the instruction's own start.
        s.add(lea, "lea " + q + ",[rip+0x0]", "lea " + q + ", [rel $+7]");
    }

    // Every base with every register in ModRM.reg, at every width the form takes.
    for (unsigned base = 0; base < 16; ++base) {
        for (unsigned n = 0; n < 16; ++n) {
            // Since 16 registers pass each base, every base meets all three displacements. For rbp
            // (5) the index starts at 5 % 3 = 2, so n = 0 gives displacement 0, n = 1 gives 0x10
            // and n = 2 gives -8.
            const std::int32_t d = disps[(base + n) % 3];
            const std::string om = objdump_mem(base, d), nm = nasm_mem(base, d);
            const std::string q = reg(n, W::Qword);
            s.add(e.lea_base_disp32(r(n), r(base), d), "lea " + q + "," + om, "lea " + q + ", " + nm);
            for (const W w : kWidths) {
                const auto wi = static_cast<unsigned>(w);
                const std::string rn = reg(n, w);
                // Byte loads are refused without an explicit extension, so they appear only as
                // movzx below, while stores take all four widths.
                if (w != W::Byte) {
                    s.add(e.mov_reg_from_base_disp32(r(n), r(base), d, w),
                          "mov " + rn + "," + kObjdumpPtr[wi] + " " + om, "mov " + rn + ", " + kNasmSize[wi] + " " + nm);
                }
                s.add(e.mov_base_disp32_from_reg(r(base), d, r(n), w),
                      "mov " + std::string(kObjdumpPtr[wi]) + " " + om + "," + rn,
                      "mov " + std::string(kNasmSize[wi]) + " " + nm + ", " + rn);
            }
            s.add(e.movzx_reg_from_base_disp32(r(n), r(base), d, W::Byte), "movzx " + q + ",BYTE PTR " + om,
                  "movzx " + q + ", byte " + nm);
            s.add(e.movzx_reg_from_base_disp32(r(n), r(base), d, W::Word), "movzx " + q + ",WORD PTR " + om,
                  "movzx " + q + ", word " + nm);
        }
    }

    // Control transfers: the printed target is the absolute offset.
    auto forward = e.call_relative(0x100);
    // The call is encoded in its own statement because function arguments have no fixed order of
    // evaluation: length() must be read after the bytes are in. The image starts at address 0, so
    // the target is that length plus the displacement.
    s.add(forward, "call 0x" + hexnum(e.length() + 0x100), "call $+5+0x100");
    auto backward = e.call_relative(-5);
    // Five bytes back from the end of a five-byte call is its own first byte, which nasm writes as
    // a plain $.
    s.add(backward, "call 0x" + hexnum(e.length() - 5), "call $");
    auto call = e.call_relative_placeholder();
    s.add(call, "call 0x" + hexnum(e.length()), "call $+5");
    auto jump = e.jump_relative_placeholder();
    // near stops nasm from choosing the two-byte short jump for so close a target.
    s.add(jump, "jmp 0x" + hexnum(e.length()), "jmp near $+5");
    for (unsigned c = 0; c < 12; ++c) {
        auto j = e.jump_if_placeholder(static_cast<Condition>(c));
        // A conditional jump has two opcode bytes before its field, so the next instruction is at
        // $+6, not $+5.
        s.add(j, std::string("j") + kConditionNames[c] + " 0x" + hexnum(e.length()),
              std::string("j") + kConditionNames[c] + " near $+6");
    }
    auto call_rip = e.call_rip_relative_placeholder();
    s.add(call_rip, "call QWORD PTR [rip+0x0]", "call [rel $+6]");

    // Fixed forms and the sign extensions.
    s.add(e.cli(), "cli", "cli");
    s.add(e.sti(), "sti", "sti");
    s.add(e.hlt(), "hlt", "hlt");
    s.add(e.int3(), "int3", "int3");
    s.add(e.ret(), "ret", "ret");
    // objdump prints this instruction without the q, while the nasm source spells it out.
    s.add(e.pushfq(), "pushf", "pushfq");
    s.add(e.iretq(), "iretq", "iretq");
    s.add(e.ud2(), "ud2", "ud2");
    s.add(e.cpuid(), "cpuid", "cpuid");
    s.add(e.rdmsr(), "rdmsr", "rdmsr");
    s.add(e.wrmsr(), "wrmsr", "wrmsr");
    s.add(e.syscall(), "syscall", "syscall");
    s.add(e.in8(), "in al,dx", "in al, dx");
    s.add(e.in16(), "in ax,dx", "in ax, dx");
    s.add(e.in32(), "in eax,dx", "in eax, dx");
    s.add(e.out8(), "out dx,al", "out dx, al");
    s.add(e.out16(), "out dx,ax", "out dx, ax");
    s.add(e.out32(), "out dx,eax", "out dx, eax");
    s.add(e.invlpg_rax(), "invlpg BYTE PTR [rax]", "invlpg [rax]");
    s.add(e.lgdt_rax(), "lgdt [rax]", "lgdt [rax]");
    s.add(e.lidt_rax(), "lidt [rax]", "lidt [rax]");
    s.add(e.ltr_ax(), "ltr ax", "ltr ax");
    s.add(e.mov_cr0_rax(), "mov cr0,rax", "mov cr0, rax");
    s.add(e.mov_cr3_rax(), "mov cr3,rax", "mov cr3, rax");
    s.add(e.mov_cr4_rax(), "mov cr4,rax", "mov cr4, rax");
    s.add(e.mov_rax_cr0(), "mov rax,cr0", "mov rax, cr0");
    s.add(e.mov_rax_cr2(), "mov rax,cr2", "mov rax, cr2");
    s.add(e.mov_rax_cr3(), "mov rax,cr3", "mov rax, cr3");
    s.add(e.mov_rax_cr4(), "mov rax,cr4", "mov rax, cr4");
    s.add(e.software_interrupt(0x80), "int 0x80", "int 0x80");
    s.add(e.software_interrupt(0x21), "int 0x21", "int 0x21");
    s.add(e.cdq(), "cdq", "cdq");
    s.add(e.cqo(), "cqo", "cqo");

    // SSE: every XMM register against every general register, and XMM pairs.
    for (unsigned x = 0; x < 8; ++x) {
        const std::string xmm = "xmm" + std::to_string(x);
        for (unsigned n = 0; n < 16; ++n) {
            for (const W w : {W::Dword, W::Qword}) {
                // The width decides the mnemonic: a dword moves as movd and a qword as movq, in
                // both directions.
                const std::string mn = w == W::Dword ? "movd" : "movq";
                const std::string g = reg(n, w);
                s.add(e.mov_xmm_from_gpr(x, r(n), w), mn + " " + xmm + "," + g, mn + " " + xmm + ", " + g);
                s.add(e.mov_gpr_from_xmm(r(n), x, w), mn + " " + g + "," + xmm, mn + " " + g + ", " + xmm);
            }
        }
        for (unsigned y = 0; y < 8; ++y) {
            const std::string pair = xmm + ",xmm" + std::to_string(y);
            const std::string npair = xmm + ", xmm" + std::to_string(y);
            s.add(e.ucomis(x, y, W::Dword), "ucomiss " + pair, "ucomiss " + npair);
            s.add(e.ucomis(x, y, W::Qword), "ucomisd " + pair, "ucomisd " + npair);
            // Each opcode stands for one operation; the width passed to sse_scalar selects single
            // or double precision, which the texts show as the suffix ss or sd.
            const std::pair<std::uint8_t, const char*> ops[] = {{0x58, "add"}, {0x5C, "sub"}, {0x59, "mul"}, {0x5E, "div"}};
            for (const auto& [opcode, name] : ops) {
                s.add(e.sse_scalar(opcode, x, y, W::Dword), std::string(name) + "ss " + pair,
                      std::string(name) + "ss " + npair);
                s.add(e.sse_scalar(opcode, x, y, W::Qword), std::string(name) + "sd " + pair,
                      std::string(name) + "sd " + npair);
            }
        }
    }
    return s;
}

// Formats the half-open range in the lower-case, space-separated style of objdump's byte column,
// so the two can be compared directly.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes, std::uint64_t start, std::uint64_t end) {
    std::string out;
    for (std::uint64_t i = start; i < end; ++i) {
        if (!out.empty()) out += ' ';
        const std::string digits = hexnum(bytes[i]);
        // hexnum gives no leading zeros, so a value below 16 is padded here: 5 becomes "05".
        out += (digits.size() == 1 ? "0" : "") + digits;
    }
    return out;
}

// Splits on whitespace and joins with single spaces, which removes objdump's column padding and
// trailing blanks: "mov    rsi,rax" becomes "mov rsi,rax".
std::string collapse(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Binary mode prevents newline translation, which would alter code bytes equal to 0x0A on some
    // platforms.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Runs a tool found on PATH; a missing tool fails the test with its name.
std::optional<quarn_support::ProcessResult> run_tool(const std::string& tool, std::vector<std::string> args) {
    if (!quarn_support::find_program_on_path(tool)) {
        ADD_FAILURE() << "required tool '" << tool << "' is not installed (scripts/setup.sh installs it)";
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded first and the caller stops on the empty result.
        return std::nullopt;
    }
    quarn_support::ProcessSpec spec;
    spec.program = tool;
    spec.search_path = true;
    spec.args = std::move(args);
    // Allows 256 MiB of output, because the listing has a line for each instruction and is much
    // larger than the code.
    spec.stdout_bound = std::size_t{1} << 28;
    auto result = quarn_support::run_process(spec);
    // This branch means the tool did not run properly at all; a tool that ran and reported failure
    // is handled next, with its error output in the message.
    if (!result) {
        ADD_FAILURE() << "cannot run " << tool << ": " << result.error().error.message();
        return std::nullopt;
    }
    if (!result->status.success()) {
        ADD_FAILURE() << tool << " failed (" << result->status.text() << "): " << result->err.bytes;
        return std::nullopt;
    }
    return std::move(*result);
}

TEST(X86_64EncoderTools, ObjdumpDecodesEverySweptFormAsIntended) {
    const Sweep sweep = build_sweep();
    // Failures inside build_sweep do not stop it, so without this check a gap in the entries would
    // surface as confusing mismatches later.
    ASSERT_FALSE(HasFailure());
    const auto dir = quarn_test::fresh_temp_dir("x86_64_encoder_objdump");
    const auto path = dir / "sweep.bin";
    const auto& bytes = sweep.encoder.bytes;
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The file is raw code with no headers, so format, machine and syntax are all named. An x86
    // instruction has at most 15 bytes, so a width of 16 keeps each on one line; a wrapped line
    // would be read as another instruction.
    const auto result = run_tool("objdump", {"-D", "-b", "binary", "-m", "i386:x86-64", "-M", "intel",
                                             "--insn-width=16", path.string()});
    // Removed before the result is asserted, so a failed tool run leaves no directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(result.has_value());
    const std::string& listing = result->out.bytes;
    // objdump writes (bad) where it cannot decode the bytes.
    EXPECT_EQ(listing.find("(bad)"), std::string::npos);

    std::istringstream lines(listing);
    std::string line;
    std::size_t index = 0, mismatches = 0;
    while (std::getline(lines, line)) {
        // "   1f:\t48 89 c6 \tmov    rsi,rax"
        const auto colon = line.find(":\t");
        // Headings and blank lines have no colon followed by a tab, so only instruction lines are
        // counted.
        if (colon == std::string::npos) continue;
        // The search starts past the tab that follows the colon, and so finds the one between the
        // bytes and the text.
        const auto second_tab = line.find('\t', colon + 2);
        ASSERT_NE(second_tab, std::string::npos) << line;
        // Checked before index is used, so surplus lines end the test instead of reading past the
        // entries.
        ASSERT_LT(index, sweep.entries.size()) << "objdump decoded more instructions than were encoded: " << line;
        const Entry& entry = sweep.entries[index++];
        const std::uint64_t address = std::stoull(line.substr(0, colon), nullptr, 16);
        std::string text = line.substr(second_tab + 1);
        // objdump adds a # note with the computed address after rip-relative operands, which the
        // expected texts leave out.
        if (const auto hash = text.find('#'); hash != std::string::npos) text.resize(hash);
        const std::string bytes_text = collapse(line.substr(colon + 2, second_tab - colon - 2));
        // Address, bytes and text must all agree. The address also catches a wrong instruction
        // boundary, even where the text looks right.
        const bool same = address == entry.start && bytes_text == hex_bytes(bytes, entry.start, entry.end) &&
                          collapse(text) == entry.objdump;
        // Only the first 20 mismatches are printed, since one slip can shift all that follow, but
        // the counter goes on for the final check.
        if (!same && ++mismatches <= 20) {
            ADD_FAILURE() << "expected '" << entry.objdump << "' (" << hex_bytes(bytes, entry.start, entry.end)
                          << ") at 0x" << std::hex << entry.start << ", objdump read: " << line;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // Catches a listing that ends early, which the loop itself would not notice.
    EXPECT_EQ(index, sweep.entries.size());
}

TEST(X86_64EncoderTools, NasmEncodesTheSharedFormsWithTheSameBytes) {
    const Sweep sweep = build_sweep();
    ASSERT_FALSE(HasFailure());
    // nasm's flat binary output starts in 16-bit mode, so the mode is set before the first
    // instruction.
    std::string source = "bits 64\n";
    // Points into sweep.entries, which stays unchanged for the rest of the test.
    std::vector<const Entry*> used;
    std::vector<std::uint8_t> expected;
    for (const Entry& entry : sweep.entries) {
        if (entry.nasm.empty()) continue;
        source += entry.nasm + "\n";
        used.push_back(&entry);
        // Entries without nasm text are left out, so the shared bytes are gathered anew and their
        // offsets differ from those in the sweep. Branch texts still hold, because they are
        // relative to $.
        expected.insert(expected.end(), sweep.encoder.bytes.begin() + static_cast<std::ptrdiff_t>(entry.start),
                        sweep.encoder.bytes.begin() + static_cast<std::ptrdiff_t>(entry.end));
    }
    ASSERT_GT(used.size(), 1000u);  // the sweep reaches nearly every form
    const auto dir = quarn_test::fresh_temp_dir("x86_64_encoder_nasm");
    write_file(dir / "sweep.asm", source);
    const auto result = run_tool("nasm", {"-f", "bin", "-o", (dir / "sweep.bin").string(), (dir / "sweep.asm").string()});
    // The output is read before the directory is removed, and only when nasm succeeded.
    const std::string actual = result ? quarn_test::read_fixture(dir / "sweep.bin") : std::string();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(result.has_value());

    // Walk the instructions in order; the first one that differs is the one to report.
    std::uint64_t offset = 0;
    for (const Entry* entry : used) {
        const std::uint64_t length = entry->end - entry->start;
        std::vector<std::uint8_t> ours(expected.begin() + static_cast<std::ptrdiff_t>(offset),
                                       expected.begin() + static_cast<std::ptrdiff_t>(offset + length));
        std::vector<std::uint8_t> theirs;
        // Stops at the end of nasm's output, so a short file gives a shorter list and a reported
        // difference, not a read past the end.
        for (std::uint64_t i = offset; i < offset + length && i < actual.size(); ++i) {
            theirs.push_back(static_cast<std::uint8_t>(actual[i]));
        }
        // Fatal on purpose: once one instruction has another length, all later offsets are off and
        // would report false differences.
        ASSERT_EQ(hex_bytes(theirs, 0, theirs.size()), hex_bytes(ours, 0, ours.size()))
            << "nasm encodes '" << entry->nasm << "' differently";
        offset += length;
    }
    // Finds extra bytes after the last instruction, which the walk never reaches.
    EXPECT_EQ(actual.size(), expected.size());
}

}  // namespace
