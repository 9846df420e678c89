// Start-up objects: the exact code of the Linux and user start objects, their symbols and their
// one relocation, the target check of the user object, the place of the Linux object first in a
// link, and objdump's reading of the object.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_build/modern_native/start_objects.hpp"
#include "quarn_codegen/x86_64/encoder.hpp"
#include "quarn_link/x86_64/linker.hpp"
#include "quarn_object/elf64/object64.hpp"
#include "tests/common/native_tools.hpp"

namespace {

using namespace quarn_native;
using Bytes = std::vector<std::uint8_t>;

// Throwing on an unknown triple makes a typo in a test fail at once as an exception, so callers
// can use the result without a check.
target::TargetSpec spec(std::string_view triple) {
    auto found = target::parse_target(triple);
    if (!found) throw std::logic_error("unknown triple");
    return *found;
}

// Reads the object back from its serialised bytes, so the checks below cover what a linker would
// receive. A parse error becomes an exception, which gtest reports as a failure of the running
// test.
object64::ObjectImage parse(const linker64::LinkInput& input) {
    auto image = object64::parse_relocatable(input.bytes);
    if (!image) throw std::runtime_error(image.error());
    return *image;
}

// Expects a .text section that holds file bytes: `at` throws when the section is absent and
// `std::get` throws when the payload is of another kind.
Bytes text_of(const object64::ObjectImage& image) {
    return std::get<object64::FileBytes>(image.sections.at(object64::Section::Text).payload).bytes;
}

// At process entry [rsp] holds argc, argv starts at [rsp+8], and envp follows argv's null
// terminator. The code leaves argc in rax, argv in rdx and argv + argc * 8 + 8 in rcx; with argc 3
// that is rsp + 8 + 24 + 8 = rsp + 40. The shift works on a copy in r8 so that rax keeps argc, and
// it must come before rcx, which holds the shift count, is reused for the result.
const Bytes kLinuxArguments = {
    0x48, 0x8B, 0x84, 0x24, 0x00, 0x00, 0x00, 0x00,                    // mov rax, [rsp]
    0x48, 0x8D, 0x94, 0x24, 0x08, 0x00, 0x00, 0x00,                    // lea rdx, [rsp+8]
    0x49, 0x89, 0xC0,                                                  // mov r8, rax
    0x48, 0xB9, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // mov rcx, 3
    0x49, 0xD3, 0xE0,                                                  // shl r8, cl
    0x48, 0x89, 0xD1,                                                  // mov rcx, rdx
    0x4C, 0x01, 0xC1,                                                  // add rcx, r8
    0x48, 0x81, 0xC1, 0x08, 0x00, 0x00, 0x00,                          // add rcx, 8
};
// The four zero bytes after 0xE8 are the call displacement, which the relocation fills at link
// time. The entry's result must move to rdi before rax is loaded with 60, the Linux exit system
// call, or the exit status would be lost.
const Bytes kLinuxCall = {
    0xE8, 0x00, 0x00, 0x00, 0x00,                                      // call entry
    0x48, 0x89, 0xC7,                                                  // mov rdi, rax
    0x48, 0xB8, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // mov rax, 60
    0x0F, 0x05,                                                        // syscall
};

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The object's symbols and relocation: `_start` covering the code, the entry undefined, one
// PLT32 relocation at `field` against the entry.
void expect_start_shape(const object64::ObjectImage& image, std::string_view entry, std::uint64_t length,
                        std::uint64_t field) {
    // The ASSERT checks here return from this helper only, so a calling test carries on with its
    // next statement after one fails.
    EXPECT_EQ(image.sections.size(), 1u);
    EXPECT_EQ(image.sections.at(object64::Section::Text).alignment, 16u);
    EXPECT_FALSE(image.entry.has_value());
    ASSERT_EQ(image.symbols.size(), 2u);
    const object64::Symbol* start = nullptr;
    const object64::Symbol* callee = nullptr;
    // With exactly two symbols, both pointers are set only if one symbol is `_start` and the other
    // is not, whatever their order in the table. Two symbols named `_start` would leave `callee`
    // null.
    for (const auto& symbol : image.symbols) (symbol.name == "_start" ? start : callee) = &symbol;
    ASSERT_NE(start, nullptr);
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(start->definition, (object64::SymbolDefinition{object64::Section::Text, 0}));
    EXPECT_EQ(start->size, length);
    EXPECT_EQ(start->binding, object64::SymbolBinding::Global);
    EXPECT_EQ(start->kind, object64::SymbolKind::Function);
    EXPECT_EQ(callee->name, entry);
    EXPECT_FALSE(callee->definition.has_value());
    EXPECT_EQ(callee->binding, object64::SymbolBinding::Global);
    ASSERT_EQ(image.relocations.size(), 1u);
    // The processor adds the displacement to the address after the 4-byte field, while the
    // relocation is computed from the field itself, hence the addend of -4. For the short form the
    // field is at 1 and the next instruction at 5.
    EXPECT_EQ(image.relocations[0], (object64::Relocation{std::string(entry), field, -4,
                                                          object64::RelocationKind::R_X86_64_PLT32,
                                                          object64::Section::Text}));
}

TEST(StartObjects, LinuxCodeByArgumentCount) {
    struct Row {
        std::uint64_t count;
        Bytes code;
        std::uint64_t field;
    };
    // The field lies one byte past the call opcode: at 1 when the call comes first, and at 45 + 1
    // = 46 behind the 45 bytes of argument code.
    const Row rows[] = {
        {0, kLinuxCall, 1},
        {3, concat(kLinuxArguments, kLinuxCall), 46},
        {2, kLinuxCall, 1},  // any count but 3 gives the short form
        {1, kLinuxCall, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count);
        auto input = modern_native::linux_start_object(spec("x86_64-quarn-linux"), "main", row.count);
        ASSERT_TRUE(input.has_value()) << input.error();
        // The explicit length keeps the leading zero byte; built from the bare literal, the string
        // would end there and be empty. The 16 counts that byte and the 15 visible characters.
        EXPECT_EQ(input->name, std::string("\0__quarn_start.o", 16));
        const auto image = parse(*input);
        EXPECT_EQ(text_of(image), row.code);
        EXPECT_EQ(image.target, spec("x86_64-quarn-linux"));
        expect_start_shape(image, "main", row.code.size(), row.field);
    }
    // These totals tie the byte tables to the literal sizes used elsewhere, such as the 65 and 46
    // in the next test.
    EXPECT_EQ(kLinuxCall.size(), 20u);
    EXPECT_EQ(kLinuxArguments.size() + kLinuxCall.size(), 65u);
}

TEST(StartObjects, LinuxEntryNameIsCarriedBySymbolAndRelocation) {
    // A name other than `main` shows that the entry is taken from the argument. Size and field
    // stay at 65 and 46 because the name appears only in the symbol and the relocation, not in the
    // code.
    auto input = modern_native::linux_start_object(spec("x86_64-quarn-linux"), "program_entry", 3);
    ASSERT_TRUE(input.has_value()) << input.error();
    expect_start_shape(parse(*input), "program_entry", 65, 46);
}

TEST(StartObjects, LinuxTargetIsCopiedUnchecked) {
    // The code is the same whatever the target, so choosing a fitting one is up to the caller; the
    // user start object, by contrast, refuses other targets.
    auto input = modern_native::linux_start_object(spec("x86_64-quarn-none"), "main", 0);
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(parse(*input).target, spec("x86_64-quarn-none"));
}

TEST(StartObjects, UserCode) {
    auto input = modern_native::user_start_object(spec("x86_64-quarn-user"));
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(input->name, "__quarn_user_start.o");
    const auto image = parse(*input);
    // The result is saved in rdx before rax is cleared for the interrupt. Should `int 0x80`
    // return, `ud2` faults instead of letting execution run past the end of the code. The parts
    // add up to 5 + 3 + 10 + 2 + 2 = 22 bytes.
    const Bytes code = {0xE8, 0x00, 0x00, 0x00, 0x00,                                // call user_main
                        0x48, 0x89, 0xC2,                                            // mov rdx, rax
                        0x48, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // mov rax, 0
                        0xCD, 0x80,                                                  // int 0x80
                        0x0F, 0x0B};                                                 // ud2
    EXPECT_EQ(text_of(image), code);
    EXPECT_EQ(image.target, spec("x86_64-quarn-user"));
    expect_start_shape(image, "user_main", 22, 1);
}

TEST(StartObjects, UserStartRefusesEveryOtherTarget) {
    // Walks the target table itself, so a target added there is covered without a change here.
    for (const auto& other : target::targets()) {
        if (other.triple == "x86_64-quarn-user") continue;
        SCOPED_TRACE(other.triple);
        auto input = modern_native::user_start_object(other);
        ASSERT_FALSE(input.has_value());
        EXPECT_EQ(input.error(), "E_USER64_TARGET: user start requires x86_64-quarn-user");
    }
}

// An object named `name` whose `main` returns at once.
linker64::LinkInput main_object(const std::string& name) {
    object64::ObjectImage image;
    image.target = spec("x86_64-quarn-linux");
    // The bytes are `xor eax, eax` and `ret`, which matches the symbol size of 3. The 16-byte
    // alignment decides where `main` lands after the start code in the link test.
    image.sections.emplace(object64::Section::Text, object64::SectionData{object64::FileBytes{{0x31, 0xC0, 0xC3}}, 16});
    image.symbols.push_back({"main", object64::SymbolDefinition{object64::Section::Text, 0}, 3,
                             object64::SymbolBinding::Global, object64::SymbolKind::Function});
    auto written = object64::write_relocatable(image);
    if (!written) throw std::runtime_error(written.error());
    return {name, written->bytes};
}

TEST(StartObjects, LinuxObjectIsLinkedFirst) {
    // The linker orders inputs by name; the zero byte puts the start object before names that
    // sort early among ordinary ones, so `_start` is the first code of .text.
    for (const std::string name : {"A.o", "_x.o", "m0000.o", "0.o"}) {
        SCOPED_TRACE(name);
        auto start = modern_native::linux_start_object(spec("x86_64-quarn-linux"), "main", 0);
        ASSERT_TRUE(start.has_value()) << start.error();
        // The start object is passed last, so its first place in the image can't come from the
        // order of the inputs.
        const std::vector<linker64::LinkInput> inputs = {main_object(name), *start};
        auto linked = linker64::link_objects_with_image_start(inputs, spec("x86_64-quarn-linux"),
                                                              {0x401000, 0x402000, 0x403000, 0x404000}, "_start",
                                                              std::nullopt);
        ASSERT_TRUE(linked.has_value()) << linked.error();
        EXPECT_EQ(linked->symbols.at("_start"), 0x401000u);
        EXPECT_EQ(linked->symbols.at("main"), 0x401020u);  // after 20 bytes, at its 16-byte alignment
        EXPECT_EQ(linked->entry, 0x401000u);
        // The embedded zero takes part in the comparison and is below '0' (0x30) and 'A' (0x41).
        // Without it the name would begin with '_' (0x5F) and sort after "0.o" and "A.o".
        EXPECT_LT(start->name, name);
    }
}

TEST(StartObjects, ObjdumpDecodesTheCodeAndTheRelocation) {
    quarn_test::native::ScratchDirectory dir("quarn_start_objects");
    struct Row {
        std::string file;
        std::expected<linker64::LinkInput, std::string> input;
        std::vector<std::string> expected;
    };
    // Texts are in AT&T syntax, source before destination. The relocation offsets are hexadecimal:
    // 2e is the field at 46, and -0x4 is the addend.
    Row rows[] = {
        {"linux.o", modern_native::linux_start_object(spec("x86_64-quarn-linux"), "main", 3),
         {"mov    0x0(%rsp),%rax", "lea    0x8(%rsp),%rdx", "mov    %rax,%r8", "movabs $0x3,%rcx",
          "shl    %cl,%r8", "mov    %rdx,%rcx", "add    %r8,%rcx", "add    $0x8,%rcx", "call",
          "2e: R_X86_64_PLT32\tmain-0x4", "mov    %rax,%rdi", "movabs $0x3c,%rax", "syscall"}},
        {"user.o", modern_native::user_start_object(spec("x86_64-quarn-user")),
         {"call", "1: R_X86_64_PLT32\tuser_main-0x4", "mov    %rax,%rdx", "movabs $0x0,%rax",
          "int    $0x80", "ud2"}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_TRUE(row.input.has_value()) << row.input.error();
        quarn_test::native::write_bytes(dir.path / row.file, row.input->bytes);
        // With `-d -r` objdump prints each relocation right after the instruction it patches,
        // which is why the expected lists place it directly behind `call`.
        auto run = quarn_test::native::run_tool("objdump", "binutils", {"-d", "-r", (dir.path / row.file).string()});
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_TRUE(run->status.success()) << run->err;
        EXPECT_EQ(run->err, "");
        EXPECT_NE(run->out.find("<_start>:"), std::string::npos) << run->out;
        // objdump prints "(bad)" for bytes it can't decode as an instruction.
        EXPECT_EQ(run->out.find("(bad)"), std::string::npos) << run->out;
        std::size_t from = 0;
        for (const auto& text : row.expected) {
            const auto at = run->out.find(text, from);
            ASSERT_NE(at, std::string::npos) << "missing '" << text << "' in order in\n" << run->out;
            // Moving past each match enforces the order and stops one piece of output from serving
            // two entries. Text between matches is ignored here; the exact bytes are compared in
            // the tests above.
            from = at + text.size();
        }
    }
}

}  // namespace
