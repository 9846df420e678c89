// Archives against the real tools: ar and nm read ours, ld pulls members from them, and the
// archives that GNU ar and llvm-ar write read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "archive_support.hpp"

namespace {

using namespace archive_test;
using namespace quarn_native::archive;
namespace fs = std::filesystem;

// A scratch directory that lives as long as one test. The process id keeps parallel test processes
// apart; tests within one process use the same path in turn.
struct Workspace {
    fs::path dir;
    Workspace() {
        dir = fs::temp_directory_path() / ("quarn_archive_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Workspace() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ignored);
    }
    std::string put(const std::string& name, const Bytes& bytes) const {
        object64_test::write_file(dir / name, bytes);
        return (dir / name).string();
    }
    Bytes read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        // Stream buffer iterators take the raw bytes and skip no whitespace. A file that can't be
        // opened gives an empty result.
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

using object64_test::run_tool;

// x86-64: "add3" returns 42; "other" and "unused" live in other members.
Bytes x86_64_member(std::string_view name, std::uint8_t value) {
    // The six bytes are mov eax, value and ret. The value fills the low byte of the 32-bit
    // immediate, so it comes back unchanged as the function's result.
    object64_test::ImageBuilder b("x86_64-quarn-linux");
    b.bytes(quarn_native::object64::Section::Text, {0xB8, value, 0, 0, 0, 0xC3});
    b.defined(std::string(name), quarn_native::object64::Section::Text, 0);
    return object64_test::write_elf(b.image);
}

TEST(ArchiveTools, ArAndNmReadOurArchiveAndLdPullsTheDefiningX86_64Member) {
    Workspace w;
    // The members are given out of name order on purpose: the listing expected from ar below is
    // sorted.
    const std::vector<ArchiveMember> members = {
        {"z_other.o", x86_64_member("other", 1)}, {"add.o", x86_64_member("add3", 42)}, {"b.o", x86_64_member("unused", 2)}};
    auto archive = write_archive(members);
    ASSERT_TRUE(archive.has_value()) << archive.error().message;
    const std::string lib = w.put("lib64.a", *archive);

    auto ar = run_tool("ar", {"t", lib}, "binutils");
    ASSERT_TRUE(ar.started);
    EXPECT_EQ(ar.result.out.bytes, "add.o\nb.o\nz_other.o\n") << ar.output();
    auto nm = run_tool("nm", {"-s", lib}, "binutils");
    ASSERT_TRUE(nm.started);
    const std::string& listing = nm.result.out.bytes;
    // The index follows symbol names, not members: "other" comes before "unused" although b.o
    // stands before z_other.o. The empty line at the end shows that no further symbol is listed.
    EXPECT_NE(listing.find("Archive index:\nadd3 in add.o\nother in z_other.o\nunused in b.o\n\n"), std::string::npos)
        << listing;

    // _start: call add3; mov edi, eax; mov eax, 60; syscall.
    object64_test::ImageBuilder main("x86_64-quarn-linux");
    // The relocation sits at 1, behind the call opcode. Its addend is -4 because the processor
    // counts the distance from the end of the four-byte field, while the relocation counts from
    // its start.
    main.bytes(quarn_native::object64::Section::Text,
               {0xE8, 0, 0, 0, 0, 0x89, 0xC7, 0xB8, 60, 0, 0, 0, 0x0F, 0x05})
        .defined("_start", quarn_native::object64::Section::Text, 0)
        .undefined("add3")
        .relocation(quarn_native::object64::Section::Text, 1, "add3",
                    quarn_native::object64::RelocationKind::R_X86_64_PLT32, -4);
    const std::string main_o = w.put("main64.o", object64_test::write_elf(main.image));
    const std::string program = (w.dir / "program64").string();
    // The library has to follow main64.o, since ld takes from an archive the members that define
    // symbols still undefined when it gets there.
    auto ld = run_tool("ld", {"-e", "_start", "-o", program, main_o, lib}, "binutils");
    ASSERT_TRUE(ld.started && ld.result.status.success()) << ld.output();
    auto nm_program = run_tool("nm", {program}, "binutils");
    EXPECT_NE(nm_program.result.out.bytes.find(" add3\n"), std::string::npos);
    // The leading space and the newline make the search match a whole name. Its absence shows that
    // b.o stayed out of the program.
    EXPECT_EQ(nm_program.result.out.bytes.find(" unused\n"), std::string::npos);
    auto run = run_tool(program, {}, "the linked program");
    ASSERT_TRUE(run.started);
    // Checked apart from the code, so that a program ended by a signal isn't judged by its status
    // alone. The 42 travels from add3 in eax through edi to the exit call.
    EXPECT_TRUE(run.result.status.exited);
    EXPECT_EQ(run.result.status.code, 42);
}

TEST(ArchiveTools, LdPullsTheDefiningI686MemberAndTheProgramRunsUnderQemu) {
    Workspace w;
    using namespace quarn_test::elf32;
    const auto member = [](std::string name, std::uint8_t value) {
        ObjectImage image = ObjectImage::empty();
        // The same mov eax and ret encoding holds in 32-bit code; the symbol size of 6 below
        // covers these six bytes.
        section_bytes(image, ObjectSection::Text) = {0xB8, value, 0, 0, 0, 0xC3};
        image.symbols = {make_symbol(std::move(name), SymbolBinding::Global, SymbolKind::Function,
                                     Defined{ObjectSection::Text, 0}, 6)};
        return write_relocatable(image)->bytes;
    };
    auto archive = write_archive(std::vector<ArchiveMember>{{"add.o", member("add3", 42)}, {"x.o", member("x", 1)}});
    ASSERT_TRUE(archive.has_value()) << archive.error().message;
    const std::string lib = w.put("lib.a", *archive);
    // main: call add3; mov ebx, eax; mov eax, 1; int 0x80.
    ObjectImage main = ObjectImage::empty();
    section_bytes(main, ObjectSection::Text) = {0xE8, 0, 0, 0, 0, 0x89, 0xC3, 0xB8, 1, 0, 0, 0, 0xCD, 0x80};
    main.symbols = {make_symbol("main", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 0}, 14),
                    make_symbol("add3", SymbolBinding::Global, SymbolKind::Function, Undefined{})};
    // The relocation names its target by position: the second 1 is the index of add3 in
    // main.symbols, so reordering that list would point the call elsewhere.
    main.relocations = {{ObjectSection::Text, 1, RelocationKind::Pc32, 1, -4}};
    const std::string main_o = w.put("main.o", write_relocatable(main)->bytes);
    const std::string program = (w.dir / "program32").string();
    // The emulation has to be named because an x86-64 ld links 64-bit output by default. With no
    // startup code linked in, main itself is the entry, so it must leave through the exit call and
    // not return.
    auto ld = run_tool("ld", {"-m", "elf_i386", "-e", "main", "-o", program, main_o, lib}, "binutils");
    ASSERT_TRUE(ld.started && ld.result.status.success()) << ld.output();
    auto run = run_tool("qemu-i386", {program}, "qemu-user");
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.result.status.exited) << run.output();
    EXPECT_EQ(run.result.status.code, 42);
}

TEST(ArchiveTools, ArchivesOfGnuArAndLlvmArReadBackWithTheSameMembers) {
    Workspace w;
    // Index sizes: one 4-character name gives 4 + 4 + 5 = 13 (odd), two give 4 + 8 + 10 = 22
    // (even), none gives 4.
    const struct {
        std::string label;
        std::vector<std::pair<std::string, Bytes>> objects;
    } sets[] = {
        {"odd index", {{"m0000.o", x86_64_member("add3", 1)}}},
        {"even index", {{"a.o", x86_64_member("abcd", 1)}, {"b.o", x86_64_member("efgh", 2)}}},
        {"no symbols", {{"e.o", object64_test::write_elf(object64_test::ImageBuilder().image)}}},
    };
    // An archive member of odd size is followed by one pad byte. The 13-byte index therefore tests
    // that the reader skips the pad, the 22-byte one that it skips nothing.
    for (const auto& set : sets) {
        std::vector<ArchiveMember> expected;
        std::vector<std::string> paths;
        for (const auto& [name, bytes] : set.objects) {
            paths.push_back(w.put(name, bytes));
            expected.push_back({name, bytes});
        }
        // Declaring tool as a string turns the literals into strings, so that == compares their
        // text and + joins it.
        for (const std::string tool : {"ar", "llvm-ar"}) {
            const std::string out = (w.dir / (tool + ".a")).string();
            std::error_code ignored;
            // Each set uses the same output names, and the r operation updates an existing
            // archive, so the members of the set before would stay in it.
            fs::remove(out, ignored);
            std::vector<std::string> args = {"rcsD", out};
            args.insert(args.end(), paths.begin(), paths.end());
            auto made = run_tool(tool, args, tool == "ar" ? "binutils" : "llvm");
            ASSERT_TRUE(made.started && made.result.status.success()) << made.output();
            auto read = parse_archive(w.read(tool + ".a"));
            ASSERT_TRUE(read.has_value()) << set.label << " " << tool << ": " << read.error().message;
            // Compares names, bytes and order. The tools store the file name without its directory
            // and keep the order of the command line, which is the order of expected.
            EXPECT_EQ(*read, expected) << set.label << " " << tool;
        }
    }
}

}  // namespace
