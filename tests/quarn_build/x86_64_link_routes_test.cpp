// Link routes: the addresses link_sections chooses after its probe, its overflow checks, the
// route per target, and real proofs on hand-built objects: Linux executables that run here, a
// compact user program read by readelf, and a kernel that GRUB boots under QEMU.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn_build/modern_native/link_routes.hpp"
#include "quarn_build/output.hpp"
#include "quarn_codegen/x86_64/encoder.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/multiboot2.hpp"
#include "quarn_object/elf64/object64.hpp"
#include "tests/common/boot.hpp"
#include "tests/common/native_tools.hpp"

namespace {

using namespace quarn_native;
using quarn_native::x86_64::Condition;
using quarn_native::x86_64::Encoder;
using quarn_native::x86_64::OperandWidth;
using quarn_native::x86_64::Register;
using Bytes = std::vector<std::uint8_t>;
namespace x64 = quarn_test::native;

// Throws on an unknown triple, so a typing error in a test shows up at once. The record is
// returned by value, which lets a test alter its copy without touching another's.
target::TargetSpec spec(std::string_view triple) {
    auto found = target::parse_target(triple);
    if (!found) throw std::logic_error("unknown triple");
    return *found;
}

// A hand-built object: sections, symbols defined at offsets, PC32 references.
struct ObjectBuilder {
    // Kept beside the image so that a test can hand the linker the same record that the object was
    // written for.
    target::TargetSpec target;
    object64::ObjectImage image;

    explicit ObjectBuilder(std::string_view triple) : target(spec(triple)) { image.target = target; }

    // A second call for the same section replaces the first one's bytes and alignment instead of
    // appending to them.
    ObjectBuilder& section(object64::Section section, Bytes bytes, std::uint64_t alignment = 16) {
        image.sections.insert_or_assign(section, object64::SectionData{object64::FileBytes{std::move(bytes)}, alignment});
        return *this;
    }
    // BSS carries a size and no bytes, so a test can ask for 64 GiB without allocating them.
    ObjectBuilder& bss(std::uint64_t size) {
        image.sections.insert_or_assign(object64::Section::Bss, object64::SectionData{object64::Uninitialized{size}, 8});
        return *this;
    }
    // The recorded symbol size is 0 and nothing compares `value` with the section's length, so a
    // test can place a symbol at the very end of a section or in one that holds no code.
    ObjectBuilder& define(std::string name, object64::Section section, std::uint64_t value, bool function = false) {
        image.symbols.push_back({std::move(name), object64::SymbolDefinition{section, value}, 0,
                                 object64::SymbolBinding::Global,
                                 function ? object64::SymbolKind::Function : object64::SymbolKind::Object});
        return *this;
    }
    // `field` is the offset in .text of a 4-byte displacement. The processor counts from the end
    // of that field while the relocation counts from its start, hence the addend of -4. This holds
    // for instructions that end with the displacement, as the LEA forms used here do. The name may
    // be defined later, or in another object, since nothing is resolved until the link.
    ObjectBuilder& reference(std::string name, std::uint64_t field) {
        image.relocations.push_back({std::move(name), field, -4, object64::RelocationKind::R_X86_64_PC32,
                                     object64::Section::Text});
        return *this;
    }
    ObjectBuilder& entry(object64::EntryAbi abi) {
        image.entry = abi;
        return *this;
    }
    // Serializes the current state and leaves the builder unchanged, so one builder can be written
    // several times or copied and extended. It throws because a failure here is a broken test
    // set-up, not the result under test.
    linker64::LinkInput input(std::string name) const {
        auto written = object64::write_relocatable(image);
        if (!written) throw std::runtime_error(written.error());
        return {std::move(name), written->bytes};
    }
};

// The default fill byte, 0x90, is a NOP, so filler used as text is still valid code.
Bytes filled(std::size_t size, std::uint8_t value = 0x90) { return Bytes(size, value); }

Bytes code_of(Encoder& code) { return code.bytes; }

// Encoding errors become exceptions, which GoogleTest reports as a failure of the running test.
// The builders below return values, so the fatal ASSERT macros could not be used in them.
void check(const x86_64::EncodeResult& step) {
    if (!step) throw std::logic_error(x86_64::display(step.error()));
}
// Passes on the field's offset, so that a placeholder can be emitted and given to reference() or
// patch_rel32() in one expression.
std::uint64_t check(const x86_64::FieldResult& field) {
    if (!field) throw std::logic_error(x86_64::display(field.error()));
    return *field;
}

// ---------------------------------------------------------------------------------------------
// Addresses and overflow

TEST(LinkSections, PlacesSectionsByTheProbeSizes) {
    struct Row {
        std::string_view triple;
        std::uint64_t text_address;
        std::size_t text, rodata, data;
        std::uint64_t data_address;
    };
    // The data address is the text address plus the size of text and rodata together, rounded up
    // to 4096. In the first row 0x800 + 0x800 is exactly one page, giving 0x200035 + 0x1000 =
    // 0x201035; one more byte of text in the second row takes a further page, giving 0x202035.
    const Row rows[] = {
        // A kernel: data keeps the text address's offset of 0x35 within its page.
        {"x86_64-quarn-none", 0x200035, 0x800, 0x800, 16, 0x201035},
        {"x86_64-quarn-none", 0x200035, 0x801, 0x800, 16, 0x202035},
        {"x86_64-quarn-none", 0x200035, 0x1000, 0, 0, 0x201035},
        // Linux: one byte of text still takes its page.
        {"x86_64-quarn-linux", 0x401000, 1, 0, 8, 0x402000},
        {"x86_64-quarn-linux", 0x401000, 0x1000, 1, 8, 0x403000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.triple << " T=" << row.text << " R=" << row.rodata);
        ObjectBuilder object(row.triple);
        // Alignment 1 for text and rodata keeps padding out of the sums, so a row's sizes are
        // exactly what the linker has to add up.
        object.section(object64::Section::Text, filled(row.text), 1).define("f", object64::Section::Text, 0, true);
        if (row.rodata) object.section(object64::Section::Rodata, filled(row.rodata, 1), 1).define("ro", object64::Section::Rodata, 0);
        if (row.data) object.section(object64::Section::Data, filled(row.data, 2), 8).define("dv", object64::Section::Data, 0);
        object.bss(8).define("bv", object64::Section::Bss, 0);
        const std::vector inputs = {object.input("m0000.o")};
        auto linked = modern_native::link_sections(inputs, object.target, "f", row.text_address);
        ASSERT_TRUE(linked.has_value()) << linked.error();
        EXPECT_EQ(linked->entry, row.text_address);
        if (row.rodata) {
            // Rodata follows the last byte of text directly: in the second row it starts at
            // 0x200035 + 0x801 = 0x200836.
            EXPECT_EQ(linked->symbols.at("ro"), row.text_address + row.text);
        }
        if (row.data) {
            EXPECT_EQ(linked->symbols.at("dv"), row.data_address);
        }
        // BSS starts right after the data, or at the data address itself when there is none. In
        // the first row that is 0x201035 + 16 = 0x201045.
        EXPECT_EQ(linked->symbols.at("bv"), row.data_address + row.data);
        // link_sections adds no start code of its own, so the merged text is just the object's.
        EXPECT_EQ(linked->text.size(), row.text);
    }
}

TEST(LinkSections, AddressOverflowIsRefused) {
    struct Row {
        std::uint64_t text_address;
        std::size_t data;
        std::string expected;
    };
    // The largest 64-bit value, so `top - 4095` is 2^64 - 4096. One byte of text rounds up to a
    // page, and adding that page gives 2^64, which wraps. The first row has no data at all, yet
    // its data address is still computed and refused.
    const std::uint64_t top = ~std::uint64_t{0};
    const Row rows[] = {
        {top - 4095, 0, "E_LINK64_OVERFLOW: data address overflows"},
        // data = text + 4096 = 2^64 - 8 fits; 16 bytes of data do not.
        {top - 4096 - 7, 16, "E_LINK64_OVERFLOW: BSS address overflows"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        ObjectBuilder object("x86_64-quarn-linux");
        object.section(object64::Section::Text, {0xC3}).define("f", object64::Section::Text, 0, true);
        if (row.data) object.section(object64::Section::Data, filled(row.data, 0), 8);
        const std::vector inputs = {object.input("m0000.o")};
        auto linked = modern_native::link_sections(inputs, object.target, "f", row.text_address);
        ASSERT_FALSE(linked.has_value());
        EXPECT_EQ(linked.error(), row.expected);
    }
}

TEST(LinkSections, ProbeFailureIsReturnedUnchanged) {
    const std::vector<linker64::LinkInput> none;
    // With no inputs the probe link fails first, and its message must come back without a prefix
    // or a new code.
    auto linked = modern_native::link_sections(none, spec("x86_64-quarn-linux"), "main", 0x401000);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), "E_LINK64_INPUT: link requires at least one object");
}

// ---------------------------------------------------------------------------------------------
// Routes

TEST(LinkObjectBytes, RefusesTargetsWithoutAnElf64Route) {
    ObjectBuilder object("x86_64-quarn-linux");
    object.section(object64::Section::Text, {0xC3}).define("main", object64::Section::Text, 0, true);
    const std::vector inputs = {object.input("m0000.o")};
    // The object itself is a valid Linux one, so the target alone decides, and the refusal must
    // come before the linker reads the inputs.
    for (const auto triple : {"x86_64-quarn-windows", "i686-quarn-none", "i686-quarn-user"}) {
        SCOPED_TRACE(triple);
        auto image = modern_native::link_object_bytes(inputs, spec(triple));
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), "E_MODERN_TARGET_UNSUPPORTED: ELF64 object linking supports none, user, and Linux targets");
    }
    // A record equal to Linux in all but one field is no Linux target.
    auto altered = spec("x86_64-quarn-linux");
    // The C ABI is dropped while the triple's other properties stay, so a route chosen by a few
    // fields alone would still take this record for Linux.
    altered.c_abi.reset();
    auto image = modern_native::link_object_bytes(inputs, altered);
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().starts_with("E_MODERN_TARGET_UNSUPPORTED: ")) << image.error();
}

TEST(LinkObjectBytes, LinuxProbeFailures) {
    ObjectBuilder helper("x86_64-quarn-linux");
    helper.section(object64::Section::Text, {0xC3}).define("helper", object64::Section::Text, 0, true);
    {
        const std::vector inputs = {helper.input("m0000.o")};
        auto image = modern_native::link_object_bytes(inputs, helper.target);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), "E_LINK64_ENTRY: missing entry symbol `main`");
    }
    {
        ObjectBuilder first("x86_64-quarn-linux");
        first.section(object64::Section::Text, {0xC3}).define("main", object64::Section::Text, 0, true);
        first.entry(object64::EntryAbi::NoArguments);
        // A copy, so giving it entry metadata leaves `helper` as it was. `main` exists in the
        // first object, which leaves the doubled metadata as the reason for the refusal.
        ObjectBuilder second = helper;
        second.entry(object64::EntryAbi::NoArguments);
        const std::vector inputs = {first.input("a.o"), second.input("b.o")};
        auto image = modern_native::link_object_bytes(inputs, first.target);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), "E_LINK64_ENTRY_METADATA: multiple objects define .quarn.entry");
    }
}

// `main` writing "hello " from .rodata and "world\n" from .data with write(1, ...), counting
// in a BSS word, then returning `status`.
linker64::LinkInput hello_object(std::int32_t status) {
    Encoder code = Encoder::make(4096);
    ObjectBuilder object("x86_64-quarn-linux");
    // Each round makes one write call: descriptor 1 in RDI, the buffer in RSI, the length in RDX
    // and call number 1 in RAX. The lengths must match the 6-byte arrays below. The first round
    // reads .rodata and the second .data, so the output shows that both addresses were relocated
    // correctly.
    for (const auto& [symbol, length] : {std::pair{"greeting", 6u}, std::pair{"subject", 6u}}) {
        const std::uint64_t field = check(code.lea_rip_relative_placeholder(Register::RSI));
        object.reference(symbol, field);
        check(code.mov_imm32(Register::RDI, 1));
        check(code.mov_imm32(Register::RDX, length));
        check(code.mov_imm32(Register::RAX, 1));
        check(code.syscall());
        // count += 1 in BSS, to prove the BSS address is writable memory.
        object.reference("count", check(code.lea_rip_relative_placeholder(Register::RCX)));
        // The syscall instruction overwrites RCX, so the counter's address is loaded after it and
        // again in each round. The count is not read back: a BSS page that is missing or read-only
        // would end the program with a fault here.
        check(code.mov_reg_from_base_disp32(Register::RAX, Register::RCX, 0, OperandWidth::Qword));
        check(code.add_imm32(Register::RAX, 1));
        check(code.mov_base_disp32_from_reg(Register::RCX, 0, Register::RAX, OperandWidth::Qword));
    }
    // Set last, because the write calls return their byte count in RAX. The start code passes what
    // `main` returns to the exit call.
    check(code.mov_imm32(Register::RAX, static_cast<std::uint32_t>(status)));
    check(code.ret());
    const Bytes greeting = {'h', 'e', 'l', 'l', 'o', ' '};
    const Bytes subject = {'w', 'o', 'r', 'l', 'd', '\n'};
    // The code is copied into the object here, so this has to follow the last emitted instruction.
    object.section(object64::Section::Text, code_of(code))
        .define("main", object64::Section::Text, 0, true)
        .section(object64::Section::Rodata, greeting, 8)
        .define("greeting", object64::Section::Rodata, 0)
        .section(object64::Section::Data, subject, 8)
        .define("subject", object64::Section::Data, 0)
        .bss(8)
        .define("count", object64::Section::Bss, 0)
        .entry(object64::EntryAbi::NoArguments);
    return object.input("m0000.o");
}

// Writes the image as an executable through the transactional routine and runs it.
x64::ToolRun run_image(const x64::ScratchDirectory& dir, const elf64::ElfImage& image,
                       std::vector<std::string> args = {}) {
    const auto path = dir.path / "prog";
    // The final `true` asks for an executable file; without that mode the program could not be
    // started.
    auto written = quarn_native::cli::replace_output_transactionally_with_mode(
        path, std::string_view(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size()), true);
    if (!written) throw std::runtime_error("could not write the executable");
    auto run = x64::run_program(path, std::move(args));
    if (!run) throw std::runtime_error(run.error());
    return *run;
}

TEST(LinkObjectBytes, LinuxExecutableRuns) {
    x64::ScratchDirectory dir("quarn_route_linux");
    // 42 is neither 0 nor a likely signal or error status, so seeing it means that `main` returned
    // and its value reached the exit call.
    auto image = modern_native::link_object_bytes(std::vector{hello_object(42)}, spec("x86_64-quarn-linux"));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->entry, 0x401000u);
    EXPECT_EQ(image->text_address, 0x401000u);
    // The short start code comes first: call main at offset 0 of the code page.
    EXPECT_EQ(image->bytes.at(0x1000), 0xE8);
    // The syscall instruction is the two bytes 0F 05, at offsets 18 and 19.
    EXPECT_EQ(image->bytes.at(0x1000 + 18), 0x0F);  // syscall ends the 20 bytes
    const auto run = run_image(dir, *image);
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 42);
    EXPECT_EQ(run.out, "hello world\n");
}

TEST(LinkObjectBytes, LinuxEntryWithArgumentsGetsTheLongStart) {
    x64::ScratchDirectory dir("quarn_route_argc");
    // main(argc, argv, envp) returns argc, which arrives in RAX.
    ObjectBuilder object("x86_64-quarn-linux");
    // `main` is a single RET, so whatever RAX holds at the call becomes the exit status.
    object.section(object64::Section::Text, {0xC3})
        .define("main", object64::Section::Text, 0, true)
        .entry(object64::EntryAbi::ArgcArgvEnvp);
    auto image = modern_native::link_object_bytes(std::vector{object.input("m0000.o")}, object.target);
    ASSERT_TRUE(image.has_value()) << image.error();
    // 0x48 is a REX.W prefix, the start of a 64-bit instruction; the short start code has the call
    // opcode 0xE8 in this place.
    EXPECT_EQ(image->bytes.at(0x1000), 0x48);
    EXPECT_EQ(image->bytes.at(0x1000 + 45), 0xE8);  // the call after 45 bytes of argument loading
    const auto run = run_image(dir, *image, {"a", "b"});
    EXPECT_TRUE(run.status.exited);
    // argc counts the program's own name too: "prog", "a" and "b" make 3.
    EXPECT_EQ(run.status.code, 3);
}

TEST(LinkObjectBytes, UserProgramLayout) {
    x64::ScratchDirectory dir("quarn_route_user");
    struct Row {
        std::string name;
        std::uint64_t entry;
    };
    // The start object's name sorts before "m0000.o" and after "A.o" (3 bytes of text, then
    // `_start` at the next 16 bytes).
    const Row rows[] = {{"m0000.o", 0x4000b0}, {"A.o", 0x4000c0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ObjectBuilder object("x86_64-quarn-user");
        object.section(object64::Section::Text, {0x31, 0xC0, 0xC3}).define("user_main", object64::Section::Text, 0, true);
        auto image = modern_native::link_object_bytes(std::vector{object.input(row.name)}, object.target);
        ASSERT_TRUE(image.has_value()) << image.error();
        // The headers and the text share one page: 0xb0 is 176 bytes, the size of an ELF64 header
        // (64) and two program headers (2 * 56).
        EXPECT_LE(image->bytes.size(), 4096u);
        EXPECT_EQ(image->entry, row.entry);
        const auto path = dir.path / "user.elf";
        x64::write_bytes(path, image->bytes);
        auto run = x64::run_tool("readelf", "binutils", {"-hlW", path.string()});
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_TRUE(run->status.success()) << run->err;
        // readelf prints its warnings about odd headers on the error stream even when it succeeds.
        EXPECT_EQ(run->err, "");
        // The label and the 0x prefix take 37 characters and a 64-bit value at most 16 digits, so
        // 64 bytes hold the line with its terminator.
        char entry[64];
        std::snprintf(entry, sizeof entry, "Entry point address:               0x%llx",
                      static_cast<unsigned long long>(row.entry));
        EXPECT_NE(run->out.find(entry), std::string::npos) << run->out;
        // The file offset and the address agree within their page (0xb0 in both), which a loader
        // that maps whole pages requires.
        EXPECT_NE(run->out.find("LOAD           0x0000b0 0x00000000004000b0"), std::string::npos) << run->out;
        EXPECT_NE(run->out.find("Number of section headers:         0"), std::string::npos) << run->out;
    }
}

TEST(LinkObjectBytes, UserRouteNeedsUserMain) {
    ObjectBuilder object("x86_64-quarn-user");
    // The object does define `main`, so the link fails because this route's start code calls
    // `user_main` and not for want of code.
    object.section(object64::Section::Text, {0xC3}).define("main", object64::Section::Text, 0, true);
    auto image = modern_native::link_object_bytes(std::vector{object.input("m0000.o")}, object.target);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "E_LINK64_UNDEFINED_SYMBOL: undefined symbol `user_main` referenced by `__quarn_user_start.o`");
}

// The message of a memory image that ends past 2 GiB, naming the largest input section.
std::string past_reach(std::string_view object, std::string_view section, std::uint64_t size) {
    return "E_LINK64_MEMORY: " + std::string(object) + ": " + std::string(section) + " of " + std::to_string(size) +
           " bytes ends the memory image past 0x80000000 (2 GiB), the reach of 32-bit signed relocations";
}

// An input whose one section is larger than the whole file of the route is refused with the
// route's bound message and the input's name, before anything is laid out. BSS takes no file
// bytes: it counts only towards the memory image, which must end where 32-bit signed relocations
// still reach (2 GiB). The user route's bound is the memory range it occupies, BSS included.
TEST(LinkObjectBytes, InputsPastTheFileOrTheMemoryBoundAreRefusedByName) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    struct Case {
        std::string label;
        std::string_view triple;
        std::string_view entry;
        std::uint64_t bss;
        std::uint64_t data;  // bytes of .data in big.o
        std::string error;   // empty: an image is written
    };
    // The rows around a file bound come in pairs of meaning: BSS one byte larger than the bound is
    // accepted, as it adds nothing to the file, while data of that size is refused. For the user
    // route the same kind of BSS is refused, since its bound covers memory.
    const Case cases[] = {
        {"Linux, 64 GiB of BSS", "x86_64-quarn-linux", "main", std::uint64_t{64} << 30, 0,
         past_reach("big.o", ".bss", std::uint64_t{64} << 30)},
        {"Linux, 3 GiB of BSS", "x86_64-quarn-linux", "main", 3 * kGiB, 0, past_reach("big.o", ".bss", 3 * kGiB)},
        {"Linux, BSS past the file bound", "x86_64-quarn-linux", "main", elf64::kStaticImageLimit + 1, 0, ""},
        {"Linux, 1 GiB of BSS", "x86_64-quarn-linux", "main", kGiB, 0, ""},
        {"kernel, 64 GiB of BSS", "x86_64-quarn-none", "kernel_main", std::uint64_t{64} << 30, 0,
         past_reach("big.o", ".bss", std::uint64_t{64} << 30)},
        {"kernel, BSS past the file bound", "x86_64-quarn-none", "kernel_main", multiboot2::kImageLimit + 1, 0, ""},
        {"kernel, data one byte past the file bound", "x86_64-quarn-none", "kernel_main", 0,
         multiboot2::kImageLimit + 1, "E_MULTIBOOT2_SIZE: big.o: image exceeds 32 MiB bound"},
        {"user, 64 GiB of BSS", "x86_64-quarn-user", "user_main", std::uint64_t{64} << 30, 0,
         "E_ELF64_USER_SIZE: big.o: compact user ELF64 exceeds the reserved user image range"},
        {"user, BSS one byte past the reserved range", "x86_64-quarn-user", "user_main",
         elf64::kUserImageEnd - elf64::kStaticImageBase + 1, 0,
         "E_ELF64_USER_SIZE: big.o: compact user ELF64 exceeds the reserved user image range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ObjectBuilder program(c.triple);
        // The three bytes are `xor eax, eax` and `ret`. This object stays tiny so that big.o is
        // the larger input and the one the message has to name.
        program.section(object64::Section::Text, {0x31, 0xC0, 0xC3}).define(std::string(c.entry), object64::Section::Text, 0, true);
        ObjectBuilder big(c.triple);
        // A size of 0 leaves the section out altogether, so each row tests a single large section.
        if (c.bss != 0) big.bss(c.bss).define("buffer", object64::Section::Bss, 0);
        if (c.data != 0) big.section(object64::Section::Data, filled(c.data, 0)).define("table", object64::Section::Data, 0);
        const std::vector inputs = {program.input("a.o"), big.input("big.o")};
        auto image = modern_native::link_object_bytes(inputs, program.target);
        if (c.error.empty()) {
            EXPECT_TRUE(image.has_value()) << image.error();
        } else {
            ASSERT_FALSE(image.has_value());
            EXPECT_EQ(image.error(), c.error);
        }
    }
}

// The memory bound is exact: BSS may end at 2 GiB, not one byte later.
TEST(LinkObjectBytes, TheMemoryImageMayEndExactlyAtTwoGiB) {
    ObjectBuilder program("x86_64-quarn-linux");
    program.section(object64::Section::Text, {0x31, 0xC0, 0xC3}).define("main", object64::Section::Text, 0, true);
    // Calls link_sections directly because its result exposes the symbols and the BSS size; with
    // the same small program each time, the size of `buffer` is the one thing that changes.
    const auto link_with_bss = [&](std::uint64_t size) {
        ObjectBuilder big("x86_64-quarn-linux");
        big.bss(size).define("buffer", object64::Section::Bss, 0);
        const std::vector inputs = {program.input("a.o"), big.input("big.o")};
        return modern_native::link_sections(inputs, program.target, "main", modern_native::kLinuxTextAddress);
    };
    // A small link finds where BSS starts. That address does not depend on the BSS size, so it can
    // be used to compute the exact limit.
    auto small = link_with_bss(16);
    ASSERT_TRUE(small) << small.error();
    const std::uint64_t buffer = small->symbols.at("buffer");
    // Guards the subtraction below, which would wrap around if BSS already started past the bound.
    ASSERT_LT(buffer, 0x80000000u);
    // For example, with the text at 0x401000, three bytes of it put the empty data and BSS at
    // 0x402000, which leaves 0x7FBFE000 bytes.
    const std::uint64_t most = 0x80000000 - buffer;
    auto exact = link_with_bss(most);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->symbols.at("buffer") + exact->bss_size, 0x80000000u);
    auto past = link_with_bss(most + 1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), past_reach("big.o", ".bss", most + 1));
}

// The function the start object calls must lie inside the linked text, as an entry must.
TEST(LinkObjectBytes, TheCalledFunctionLiesInsideTheText) {
    struct Case {
        std::string label;
        std::string_view triple;
        std::string_view function;
        object64::Section section;
        std::uint64_t value;
        std::string error;  // empty: an image is written
    };
    // The text is three bytes long, so offset 2 is its last byte and still inside, while offset 3
    // is the first address after it and is refused.
    const Case cases[] = {
        {"Linux main at the start of the text", "x86_64-quarn-linux", "main", object64::Section::Text, 0, ""},
        {"Linux main in .data", "x86_64-quarn-linux", "main", object64::Section::Data, 0,
         "E_LINK64_ENTRY: linked function 'main' is outside .text"},
        {"Linux main at the end of the text", "x86_64-quarn-linux", "main", object64::Section::Text, 3,
         "E_LINK64_ENTRY: linked function 'main' is outside .text"},
        {"user_main in .rodata", "x86_64-quarn-user", "user_main", object64::Section::Rodata, 0,
         "E_LINK64_ENTRY: linked function 'user_main' is outside .text"},
        {"user_main in the text", "x86_64-quarn-user", "user_main", object64::Section::Text, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The program sorts last, so its text ends the merged text.
        ObjectBuilder program(c.triple);
        // The symbol is marked as a function in each row, even in .data and .rodata, so the
        // refusal has to come from its address. If the start code were merged after this object,
        // offset 3 would no longer be the end of the text.
        program.section(object64::Section::Text, {0x31, 0xC0, 0xC3})
            .section(object64::Section::Rodata, {1, 2, 3, 4}, 8)
            .section(object64::Section::Data, {5, 6, 7, 8}, 8)
            .define(std::string(c.function), c.section, c.value, true);
        const std::vector inputs = {program.input("z.o")};
        auto image = modern_native::link_object_bytes(inputs, program.target);
        if (c.error.empty()) {
            EXPECT_TRUE(image.has_value()) << image.error();
        } else {
            ASSERT_FALSE(image.has_value());
            EXPECT_EQ(image.error(), c.error);
        }
    }
}

// kernel_main(magic) writing "OK\n" (from .data) to COM1 when the magic is the Multiboot2
// one, "B\n" otherwise, then leaving QEMU through isa-debug-exit with 0x10.
linker64::LinkInput kernel_object(std::size_t rodata_padding) {
    Encoder code = Encoder::make(4096);
    ObjectBuilder object("x86_64-quarn-none");
    // Operation 7 of this instruction group is CMP. The boot magic arrives in EAX, so the
    // comparison has to come before the loads that overwrite the register.
    check(code.alu_reg_imm(Register::RAX, static_cast<std::int32_t>(0x36D76289u), OperandWidth::Dword, 7));
    // The target is not known yet: `bad` keeps the place of the displacement until the other
    // branch has been emitted.
    const std::uint64_t bad = check(code.jump_if_placeholder(Condition::NE));
    object.reference("message", check(code.lea_rip_relative_placeholder(Register::RSI)));
    // OUT sends AL to the port in DX, so the port is loaded once and the loop changes just the
    // byte.
    check(code.mov_imm32(Register::RDX, 0x3F8));
    for (std::int32_t i = 0; i < 3; ++i) {
        check(code.movzx_reg_from_base_disp32(Register::RAX, Register::RSI, i, OperandWidth::Byte));
        check(code.out8());
    }
    // Jumps over the mismatch branch, which would otherwise print its own text after "OK".
    const std::uint64_t done = check(code.jump_relative_placeholder());
    // code.length() is the offset of the next instruction, so the mismatch jump lands on the port
    // load that follows.
    check(code.patch_rel32(bad, code.length()));
    check(code.mov_imm32(Register::RDX, 0x3F8));
    for (const std::uint32_t byte : {'B', '\n'}) {
        check(code.mov_imm32(Register::RAX, byte));
        check(code.out8());
    }
    // Both branches meet here and leave QEMU with the same value, so the serial text is what tells
    // them apart.
    check(code.patch_rel32(done, code.length()));
    check(code.mov_imm32(Register::RDX, 0xF4));
    // isa-debug-exit turns a written value v into the exit status v * 2 + 1, so 0x10 ends QEMU
    // with 33.
    check(code.mov_imm32(Register::RAX, 0x10));
    check(code.out8());
    // Taken before HLT is emitted, so the jump after it goes back to HLT. The processor then
    // cannot run on into the bytes behind the function if the exit port does not stop it or an
    // interrupt wakes it.
    const std::uint64_t halt = code.length();
    check(code.hlt());
    check(code.patch_rel32(check(code.jump_relative_placeholder()), halt));
    object.section(object64::Section::Text, code_of(code))
        .define("kernel_main", object64::Section::Text, 0, true)
        .section(object64::Section::Data, {'O', 'K', '\n'}, 8)
        .define("message", object64::Section::Data, 0);
    // Without padding there is no rodata section at all, which gives the two layouts the boot test
    // needs.
    if (rodata_padding) object.section(object64::Section::Rodata, filled(rodata_padding, 0), 8);
    return object.input("m0000.o");
}

TEST(LinkObjectBytes, KernelImageRecord) {
    auto image = modern_native::link_object_bytes(std::vector{kernel_object(0)}, spec("x86_64-quarn-none"));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->entry, 0x101000u);
    EXPECT_EQ(image->text_address, 0x200000u);
    // The bytes are the finished boot image, whose own headers describe the layout; the remaining
    // fields of this record stay zero.
    EXPECT_EQ(image->rodata_address, 0u);
    EXPECT_EQ(image->data_address, 0u);
    EXPECT_EQ(image->bss_address, 0u);
    EXPECT_EQ(image->file_size, 0u);
    // The kernel's text follows the 53-byte long-mode entry, at file offset 0x100035.
    ASSERT_GT(image->bytes.size(), 0x100035u + 6);
    EXPECT_EQ(image->bytes[0x100035], 0x81);  // cmp eax, imm32
    // ModRM 0xF8 selects operation 7, CMP, on EAX, which matches how kernel_object starts.
    EXPECT_EQ(image->bytes[0x100036], 0xF8);
}

TEST(LinkObjectBytes, KernelBootsUnderGrubAndQemu) {
    // With rodata that pushes the data to the second page, the data address must still match
    // the wrapper's.
    for (const std::size_t padding : {std::size_t{0}, std::size_t{0x1100}}) {
        SCOPED_TRACE(padding);
        x64::ScratchDirectory dir("quarn_route_kernel");
        auto image = modern_native::link_object_bytes(std::vector{kernel_object(padding)}, spec("x86_64-quarn-none"));
        ASSERT_TRUE(image.has_value()) << image.error();
        auto booted = x64::boot_multiboot2(dir.path, image->bytes);
        ASSERT_TRUE(booted.has_value()) << booted.error();
        EXPECT_TRUE(booted->status.exited) << booted->status.text();
        // 33 is 0x10 * 2 + 1, the value the kernel writes to the exit port. It shows that the
        // kernel ran to its end but not which branch it took.
        EXPECT_EQ(booted->status.code, 33) << booted->qemu_errors;
        // "OK" needs both the right magic in EAX and a correct address for the message in .data; a
        // wrong magic prints "B" instead.
        EXPECT_EQ(booted->serial, "OK\n");
    }
}

}  // namespace
