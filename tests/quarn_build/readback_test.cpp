// The read-back of `build` products: well-formed products pass their row's check, and mutated
// ones fail with the row's message as a Compile error about the source.
#include "quarn_build/readback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_build/i686_pipeline.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_object/archive/archive.hpp"
#include "quarn_object/elf64/object64.hpp"
#include "tests/common/buildcmd_project.hpp"

namespace {

namespace cli = quarn_native::cli;
using cli::EmitKind;
using quarn_native::target::parse_target;

// Handed to each read-back as the source being built. outcome() compares a Compile error's path
// with it, and both product tests search messages for the same file name to see whether a reader's
// text mentions the source.
const std::filesystem::path kSource = "kernel_src.qrn";

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Stores the low byte first, as little-endian ELF requires: 62 becomes 3E 00. It overwrites in
// place and does not grow the string, so `at + 1` must already be a valid index.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// A minimal i386 ELF32 executable header.
std::string elf32_executable_header() {
    // 52 bytes is the full ELF32 header. Fields left at zero mean no entry point, no program
    // headers and no sections.
    std::string bytes(52, '\0');
    // The literal is split because a hex escape takes every hex digit after it, so "\x7FELF" would
    // swallow the E. The three 01 bytes select 32-bit class, little-endian data and the current
    // ELF version.
    bytes.replace(0, 7, "\x7F" "ELF\x01\x01\x01");
    // e_type 2 is ET_EXEC; the next line's e_machine 3 is EM_386. The tests below mutate these
    // same two offsets, 16 and 18.
    put_u16(bytes, 16, 2);
    put_u16(bytes, 18, 3);
    bytes[20] = 1;
    put_u16(bytes, 40, 52);
    return bytes;
}

// A static x86-64 executable of one `ret`.
std::string static_executable() {
    quarn_native::elf64::ExecutableInput input;
    input.text = {0xC3};
    auto image = quarn_native::elf64::write_static_executable(input);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // A failure is recorded and an empty string goes back to the caller.
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? text_of(image->bytes) : std::string();
}

// An empty x86-64 object recorded for `triple`.
std::string elf64_object(std::string_view triple) {
    quarn_native::object64::ObjectImage image;
    // The target is the only field set, so the object differs between triples only by what the
    // writer records for it.
    image.target = *parse_target(triple);
    auto written = quarn_native::object64::write_relocatable(image);
    EXPECT_TRUE(written) << (written ? "" : written.error());
    return written ? text_of(written->bytes) : std::string();
}

// The Compile message of a failed read-back, or "passed".
std::string outcome(std::string_view triple, EmitKind emit, const std::string& bytes) {
    auto checked = cli::read_back_product(*parse_target(triple), emit, bytes, kSource);
    if (checked) return "passed";
    const auto* compile = std::get_if<cli::CliError::Compile>(&checked.error().value);
    if (compile == nullptr) return "not a Compile error: " + cli::to_string(checked.error());
    // The path is not part of the returned text, so it has to be checked here; the callers compare
    // only the message.
    EXPECT_EQ(compile->path, kSource);
    return compile->message;
}

// The valid inputs are a hand-made header for the executable, and a really compiled object that is
// also wrapped in an archive. Each failing input is derived from one of these.
TEST(Readback, I686Products) {
    buildcmd_test::TempDir dir("quarn-readback");
    const auto source = dir.write("kernel_src.qrn", "pub fn kernel_main() -> u32:\n    return 1\n");
    auto object = quarn_native::modern_native::compile_mir_i686_object_source_inner(source, *parse_target("i686-quarn-none"), 1, false);
    ASSERT_TRUE(object) << object.error();
    const std::string object_bytes = text_of(object->object);
    const quarn_native::archive::ArchiveMember member{"m0000.o", object->object};
    auto archive = quarn_native::archive::write_archive(std::span(&member, 1));
    ASSERT_TRUE(archive);
    const std::string archive_bytes = text_of(*archive);

    std::string wrong_machine = elf32_executable_header();
    // 62 is EM_X86_64. The class byte still says 32-bit, so the machine field alone makes this
    // header wrong.
    put_u16(wrong_machine, 18, 62);
    std::string object_as_executable = object_bytes;
    // Changes e_type from relocatable (1) to executable (2) and leaves the rest of the object
    // intact.
    put_u16(object_as_executable, 16, 2);
    std::string broken_object = object_bytes;
    broken_object.resize(object_bytes.size() / 2);

    struct Case {
        const char* triple;
        EmitKind emit;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"i686-quarn-none", EmitKind::Elf, elf32_executable_header(), "passed"},
        {"i686-quarn-user", EmitKind::Elf, wrong_machine, "error[elf32]: compiler produced an invalid ELF32/i386 executable"},
        {"i686-quarn-none", EmitKind::Obj, object_bytes, "passed"},
        {"i686-quarn-user", EmitKind::Obj, object_as_executable,
         "error[elf32]: compiler produced an invalid ELF32/i386 relocatable object"},
        {"i686-quarn-none", EmitKind::Staticlib, archive_bytes, "passed"},
        {"i686-quarn-none", EmitKind::Bin, "\x02", "passed"},
        {"i686-quarn-none", EmitKind::Bin, "", "error[native-output]: compiler produced an empty binary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.triple) + " emit " + std::to_string(static_cast<int>(c.emit)));
        EXPECT_EQ(outcome(c.triple, c.emit, c.bytes), c.expected);
    }
    // The object reader's own diagnostic names the source.
    const std::string truncated = outcome("i686-quarn-none", EmitKind::Obj, broken_object);
    // The exact wording belongs to the object reader, so only the failure and the source name are
    // pinned.
    EXPECT_NE(truncated, "passed");
    EXPECT_NE(truncated.find("kernel_src.qrn"), std::string::npos) << truncated;
    // The archive magic takes 8 bytes and a member header 60, so 20 bytes end inside the first
    // member's header.
    const std::string bad_archive = outcome("i686-quarn-none", EmitKind::Staticlib, archive_bytes.substr(0, 20));
    EXPECT_TRUE(bad_archive.starts_with("compiler emitted invalid archive: InvalidObject: ")) << bad_archive;
}

TEST(Readback, X86_64Products) {
    const std::string executable = static_executable();
    std::string interpreted = executable;
    // The first program header (at e_phoff) becomes PT_INTERP.
    const std::size_t phoff = static_cast<unsigned char>(executable[32]) | static_cast<unsigned char>(executable[33]) << 8;
    // p_type is the first field of a program header, so changing its low byte is enough to change
    // the segment's type, given that the upper bytes are zero.
    interpreted[phoff] = 3;
    std::string dynamic = executable;
    // Type 2 is PT_DYNAMIC, the other mark of an image that is not static.
    dynamic[phoff] = 2;
    std::string relocatable = executable;
    put_u16(relocatable, 16, 1);
    std::string not_elf = executable;
    not_elf[1] = 'X';
    const std::string none_object = elf64_object("x86_64-quarn-none");

    struct Case {
        const char* triple;
        EmitKind emit;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"x86_64-quarn-linux", EmitKind::Elf, executable, "passed"},
        {"x86_64-quarn-linux", EmitKind::Elf, interpreted, "E_ELF64_STATIC: expected static ET_EXEC"},
        {"x86_64-quarn-user", EmitKind::Elf, dynamic, "E_ELF64_STATIC: expected static ET_EXEC"},
        {"x86_64-quarn-none", EmitKind::Elf, relocatable, "E_ELF64_STATIC: expected static ET_EXEC"},
        {"x86_64-quarn-none", EmitKind::Elf, not_elf, "E_ELF64_HEADER: truncated or invalid ELF magic"},
        // A flat x86-64 kernel is the ELF image itself: inspected, not held to the static test.
        {"x86_64-quarn-none", EmitKind::Bin, interpreted, "passed"},
        {"x86_64-quarn-none", EmitKind::Bin, not_elf, "E_ELF64_HEADER: truncated or invalid ELF magic"},
        {"x86_64-quarn-none", EmitKind::Obj, none_object, "passed"},
        {"x86_64-quarn-linux", EmitKind::Obj, none_object, "E_TARGET_MISMATCH: emitted object target differs from request"},
        {"x86_64-quarn-windows", EmitKind::Obj, none_object, "not checked here"},
        {"x86_64-quarn-windows", EmitKind::Elf, executable, "not checked here"},
        {"x86_64-quarn-linux", EmitKind::Staticlib, "!<arch>\nbroken", "not checked here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.triple) + " emit " + std::to_string(static_cast<int>(c.emit)));
        const std::string got = outcome(c.triple, c.emit, c.bytes);
        // This expected value is a marker, not a message: such rows need only fail without naming
        // the source.
        if (c.expected == "not checked here") {
            // The COFF, PE32+ and archive readers give their own texts, without the source path.
            EXPECT_NE(got, "passed");
            EXPECT_EQ(got.find("kernel_src.qrn"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// A combination with no check throws std::logic_error instead of returning a CliError. The input
// is not empty, so the empty-binary error cannot be what stops it.
TEST(Readback, ARefusedCombinationHasNoCheck) {
    EXPECT_THROW((void)cli::read_back_product(*parse_target("i686-quarn-user"), EmitKind::Bin, "x", kSource),
                 std::logic_error);
}

}  // namespace
