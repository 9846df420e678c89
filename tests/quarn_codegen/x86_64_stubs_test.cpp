// x86-64 interrupt entry stubs: the exact bytes of both shapes, the body relocation, the class
// lookup, the marker names, and objdump's reading of the stub.
#include <gtest/gtest.h>

#include <sstream>

#include "execute.hpp"
#include "quarn_codegen/x86_64/interrupt_stubs.hpp"

namespace {

using namespace quarn_x86_64_test;
using Bytes = std::vector<std::uint8_t>;
using mir::InterruptClass;

// Fifteen registers are saved, seven with one-byte pushes and r8 to r15 with a 0x41 prefix, so the
// block is 23 bytes of code and takes 15 * 8 = 120 bytes of stack. RSP is left out because `iretq`
// reloads it from the interrupt frame.
const Bytes kPushes = {0x50, 0x53, 0x51, 0x52, 0x55, 0x56, 0x57, 0x41, 0x50, 0x41, 0x51, 0x41,
                       0x52, 0x41, 0x53, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57};
// The exact reverse of `kPushes`. The two tables must change together, or registers would come
// back with each other's values.
const Bytes kPops = {0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x41, 0x5B, 0x41, 0x5A,
                     0x41, 0x59, 0x41, 0x58, 0x5F, 0x5E, 0x5D, 0x5A, 0x59, 0x5B, 0x58};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The whole stub as the step table gives it.
Bytes expected_stub(bool error_code) {
    // After the pushes r11 marks the saved registers, so whatever the CPU pushed starts at
    // r11+120. Without an error code that is the frame itself; with one, the error code sits at
    // 120 and the frame at 128, so rax gets the frame's address and rdx the code. Masking with -16
    // loses the old RSP, so r11 is stored in the aligned 16-byte area and reloaded after the call,
    // which may change r11. The error code must be dropped before `iretq`, which expects the
    // return address on top of the stack.
    return join({kPushes,
                 {0x49, 0x89, 0xE3},                                            // mov r11, rsp
                 {0x49, 0xBA, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // mov r10, -16
                 {0x4C, 0x21, 0xD4},                                            // and rsp, r10
                 {0x48, 0x81, 0xEC, 0x10, 0x00, 0x00, 0x00},                    // sub rsp, 16
                 {0x4C, 0x89, 0x9C, 0x24, 0x00, 0x00, 0x00, 0x00},              // mov [rsp+0], r11
                 error_code ? Bytes{0x49, 0x8D, 0x83, 0x80, 0x00, 0x00, 0x00}   // lea rax, [r11+128]
                            : Bytes{0x49, 0x8D, 0x83, 0x78, 0x00, 0x00, 0x00},  // lea rax, [r11+120]
                 error_code ? Bytes{0x49, 0x8B, 0x93, 0x78, 0x00, 0x00, 0x00}   // mov rdx, [r11+120]
                            : Bytes{},
                 {0xE8, 0x00, 0x00, 0x00, 0x00},                                // call body
                 {0x4C, 0x8B, 0x9C, 0x24, 0x00, 0x00, 0x00, 0x00},              // mov r11, [rsp+0]
                 {0x4C, 0x89, 0xDC},                                            // mov rsp, r11
                 kPops,
                 error_code ? Bytes{0x48, 0x81, 0xC4, 0x08, 0x00, 0x00, 0x00} : Bytes{},  // add rsp, 8
                 {0x48, 0xCF}});                                                // iretq
}

// Builds a one-block function with one definition per listed class, followed by a return. An empty
// list gives an ordinary function and two entries give duplicate metadata, so the same helper
// serves the valid and the refused cases.
NativeMirFunction handler(std::string name, std::vector<InterruptClass> definitions) {
    FunctionBuilder b(std::move(name));
    const BlockId entry = b.block();
    for (InterruptClass c : definitions) b.add(entry, NativeMirInst::InterruptDefinition{c});
    b.end(entry, NativeTerminator::Return{});
    return b.function;
}

TEST(X86_64InterruptStubs, BothShapesAreExactWithTheirBodyRelocation) {
    struct Case {
        InterruptClass interrupt_class;
        std::size_t length;
        std::uint32_t field;
    };
    // The CPL3 classes expect the same bytes as their plain counterparts; only the presence of an
    // error code changes the shape. Before the call opcode come 61 bytes, or 68 with the extra
    // `mov rdx`, which puts the fields at 62 and 69. The error-code shape is 14 bytes longer: 7
    // for that load and 7 for `add rsp, 8`.
    for (const Case c : {Case{InterruptClass::NoErrorCode, 102, 62}, Case{InterruptClass::ErrorCode, 116, 69},
                         Case{InterruptClass::NoErrorCodeCpl3Transition, 102, 62},
                         Case{InterruptClass::ErrorCodeCpl3Transition, 116, 69}}) {
        SCOPED_TRACE(static_cast<int>(c.interrupt_class));
        const auto function = handler("isr14", {c.interrupt_class});
        auto stub = sel::select_interrupt_stub(function, c.interrupt_class);
        ASSERT_TRUE(stub.has_value()) << stub.error().message;
        const bool error_code = c.length == 116;
        EXPECT_EQ(stub->code, expected_stub(error_code));
        EXPECT_EQ(stub->code.size(), c.length);
        // This has to be an assertion that stops the test, since the next check indexes the first
        // relocation.
        ASSERT_EQ(stub->relocations.size(), 1u);
        EXPECT_EQ(stub->relocations[0],
                  (sel::NativeRelocation{"__quarn_interrupt_isr14_body", c.field, sel::NativeRelocation::kPcRelative}));
        // The relocation must cover the displacement only, so the byte just before it is still the
        // call opcode.
        EXPECT_EQ(stub->code[c.field - 1], 0xE8);
    }
}

TEST(X86_64InterruptStubs, ClassComesFromTheOneDefinition) {
    auto none = sel::interrupt_class_of(handler("plain", {}));
    ASSERT_TRUE(none.has_value());
    // There are two layers: the outer result tells whether the lookup succeeded, the inner
    // optional whether the function is an interrupt handler at all. A plain function is therefore
    // a success with no class.
    EXPECT_FALSE(none->has_value());

    auto one = sel::interrupt_class_of(handler("isr14", {InterruptClass::ErrorCode}));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, InterruptClass::ErrorCode);

    // Both entries name the same class, so the refusal is about there being more than one
    // definition, not about a conflict between them.
    auto two = sel::interrupt_class_of(handler("isr3", {InterruptClass::NoErrorCode, InterruptClass::NoErrorCode}));
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error(), mir::NativeMirError::make("function 'isr3' contains duplicate interrupt definition metadata",
                                                     "E_NATIVE_SELECT_X86_64"));
}

TEST(X86_64InterruptStubs, MarkerNames) {
    EXPECT_EQ(sel::interrupt_body_symbol("isr14"), "__quarn_interrupt_isr14_body");
    EXPECT_EQ(sel::interrupt_definition_marker(InterruptClass::ErrorCode, "isr14"), "__quarn_interrupt:def:error_code:isr14");
    // The CPL3 property is joined to the class with a comma, so the marker keeps the same number
    // of colon-separated fields.
    EXPECT_EQ(sel::interrupt_definition_marker(InterruptClass::NoErrorCodeCpl3Transition, "sys"),
              "__quarn_interrupt:def:no_error_code,cpl3_transition:sys");
    // The vector is padded to three digits, so 8 becomes 008. x86 vectors end at 255, which means
    // the width is fixed and text order matches numeric order.
    EXPECT_EQ(sel::interrupt_use_marker(8, InterruptClass::ErrorCode, "df"), "__quarn_interrupt:use:008:error_code:df");
    EXPECT_EQ(sel::interrupt_use_marker(255, InterruptClass::NoErrorCode, "spurious"),
              "__quarn_interrupt:use:255:no_error_code:spurious");

    // Two uses of the same handler and vector give one marker.
    FunctionBuilder b("install");
    const BlockId entry = b.block();
    // Each use gets its own destination register, so the two `df` instructions below differ only
    // there. They still collapse to one marker, because the register is not part of the text.
    const auto first = b.reg(MachineType::Pointer), second = b.reg(MachineType::Pointer), third = b.reg(MachineType::Pointer);
    b.add(entry, NativeMirInst::InterruptAddress{first, 8, "df", InterruptClass::ErrorCode});
    b.add(entry, NativeMirInst::InterruptAddress{second, 8, "df", InterruptClass::ErrorCode});
    b.add(entry, NativeMirInst::InterruptAddress{third, 32, "timer", InterruptClass::NoErrorCode});
    b.end(entry, NativeTerminator::Return{});
    std::set<std::string> markers;
    // Markers are added to a set that the caller owns, and the set is what removes the repeated
    // one.
    sel::collect_interrupt_use_markers(b.function, markers);
    EXPECT_EQ(markers, (std::set<std::string>{"__quarn_interrupt:use:008:error_code:df",
                                              "__quarn_interrupt:use:032:no_error_code:timer"}));
}

// objdump reads the error-code stub as the step table, instruction by instruction.
TEST(X86_64InterruptStubs, ObjdumpDecodesTheStepTable) {
    auto stub = sel::select_interrupt_stub(handler("isr14", {InterruptClass::ErrorCode}), InterruptClass::ErrorCode);
    ASSERT_TRUE(stub.has_value());
    auto listing = disassemble(stub->code);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    std::vector<std::string> texts;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        // An instruction line holds an address, a colon and tab, the raw bytes, another tab and
        // then the text. Headings lack the first separator. Instructions longer than seven bytes,
        // such as the ten-byte `movabs`, wrap onto a line with bytes but no text, which the second
        // check skips.
        const auto colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        const auto tab = line.find('\t', colon + 2);
        if (tab == std::string::npos) continue;
        // The disassembler pads mnemonics into columns, so runs of blanks are folded to match the
        // single spaces in the expected strings.
        texts.push_back(quarn_codegen_test::fold_blanks(line.substr(tab + 1)));
    }
    std::vector<std::string> expected;
    for (const char* reg : {"rax", "rbx", "rcx", "rdx", "rbp", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"}) {
        expected.push_back(std::string("push ") + reg);
    }
    // The call's displacement is still zero before relocation, so it is shown as targeting the
    // next instruction: the field starts at 69 and is 4 bytes long, giving 73, or 0x49. Any change
    // in the length of the earlier steps moves this number.
    for (const char* text : {"mov r11,rsp", "movabs r10,0xfffffffffffffff0", "and rsp,r10", "sub rsp,0x10",
                             "mov QWORD PTR [rsp+0x0],r11", "lea rax,[r11+0x80]", "mov rdx,QWORD PTR [r11+0x78]",
                             "call 0x49", "mov r11,QWORD PTR [rsp+0x0]", "mov rsp,r11"}) {
        expected.push_back(text);
    }
    for (const char* reg : {"r15", "r14", "r13", "r12", "r11", "r10", "r9", "r8", "rdi", "rsi", "rbp", "rdx", "rcx", "rbx", "rax"}) {
        expected.push_back(std::string("pop ") + reg);
    }
    expected.push_back("add rsp,0x8");
    expected.push_back("iretq");
    // The order is compared as well as the text, and the raw listing is printed on a mismatch.
    EXPECT_EQ(texts, expected) << *listing;
}

}  // namespace
