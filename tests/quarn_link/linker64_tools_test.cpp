// The x86-64 linker judged by real tools: ld.lld links the same objects with a linker script that
// places each section at the same base, and objcopy and nm must see our bytes and addresses; a GNU
// as object and a qrnasm object that call each other link through the foreign reader, and objdump
// decodes the calls to their targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "quarn_link/x86_64/linker.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_object/object64_support.hpp"

namespace {

using namespace quarn_native;
using object64::RelocationKind;
using object64::Section;
using object64::SymbolBinding;
using object64::SymbolKind;
using object64_test::Bytes;
using object64_test::ImageBuilder;
using object64_test::run_tool;
namespace fs = std::filesystem;

// One base per section kind, in the order text, rodata, data, bss. The same numbers stand as
// literals in the linker script, in objdump's --adjust-vma and in the from_gas check, so a new
// base has to be changed there too.
constexpr std::array<std::uint64_t, 4> kBases = {0x100000, 0x200000, 0x300000, 0x400000};

// Binary mode keeps newline bytes as they are. A file that cannot be opened gives an empty vector
// rather than an error, so a missing output shows up later as a byte mismatch.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two objects whose text, rodata and data refer to each other through every relocation kind.
std::vector<std::pair<std::string, Bytes>> sample_objects() {
    ImageBuilder a("x86_64-quarn-none");
    // The zero bytes are the fields the relocations fill, at text offsets 1, 8 and 13. PLT32 takes
    // addend -4 because the CPU counts a displacement from the end of its 4-byte field. With a.o
    // placed first, msg+1 becomes 0x200001.
    a.bytes(Section::Text, {0xE8, 0, 0, 0, 0,                    // call b_fn
                            0x48, 0xC7, 0xC0, 0, 0, 0, 0,        // mov $msg+1, %rax
                            0xB8, 0, 0, 0, 0,                    // mov $ro_b, %eax
                            0xC3})
        .bytes(Section::Rodata, {'h', 'e', 'l', 'l', 'o', 0}, 1)
        .bytes(Section::Data, Bytes(8, 0), 8)
        .defined("start", Section::Text, 0)
        .defined("msg", Section::Rodata, 0, SymbolBinding::Global, SymbolKind::Object, 6)
        .defined("table", Section::Data, 0, SymbolBinding::Global, SymbolKind::Object, 8)
        .undefined("b_fn")
        .undefined("ro_b")
        .relocation(Section::Text, 1, "b_fn", RelocationKind::R_X86_64_PLT32, -4)
        .relocation(Section::Text, 8, "msg", RelocationKind::R_X86_64_32S, 1)
        .relocation(Section::Text, 13, "ro_b", RelocationKind::R_X86_64_32, 0)
        .relocation(Section::Data, 0, "b_fn", RelocationKind::R_X86_64_64, 3);
    ImageBuilder b("x86_64-quarn-none");
    // The displacement follows the two opcode bytes, hence offset 2. This rodata lands straight
    // after the 6 bytes of a.o at alignment 1, so ro_b, at offset 1 within it, resolves to
    // 0x200007.
    b.bytes(Section::Text, {0x8B, 0x05, 0, 0, 0, 0, 0xC3})  // mov table(%rip), %eax
        .bytes(Section::Rodata, {'x', 'y', 'z'}, 1)
        .bytes(Section::Data, {1, 0, 0, 0}, 4)
        .defined("b_fn", Section::Text, 0)
        .defined("ro_b", Section::Rodata, 1, SymbolBinding::Global, SymbolKind::Object)
        .defined("counter", Section::Data, 0, SymbolBinding::Global, SymbolKind::Object, 4)
        .undefined("table")
        .relocation(Section::Text, 2, "table", RelocationKind::R_X86_64_PC32, -4);
    // These names serve twice: as file names that link.ld mentions literally, and as the names our
    // linker orders its inputs by.
    return {{"a.o", object64_test::write_elf(a.image)}, {"b.o", object64_test::write_elf(b.image)}};
}

TEST(Linker64Tools, LldWithTheSameLayoutGivesTheSameBytesAndAddresses) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_linker64_lld");
    std::vector<linker64::LinkInput> inputs;
    // The same bytes go to disk for ld.lld and into the inputs of our linker, so a difference in
    // the results can only come from the linking.
    for (auto& [name, bytes] : sample_objects()) {
        object64_test::write_file(dir / name, bytes);
        inputs.push_back({name, bytes});
    }
    auto linked = linker64::link_objects_with_image_start(inputs, object64_test::target_named("x86_64-quarn-none"),
                                                          kBases, "start", std::nullopt);
    ASSERT_TRUE(linked) << linked.error();

    // The linker's order (inputs by name), each kind at our base, gaps filled with zeros.
    object64_test::write_text(dir / "link.ld",
                              "ENTRY(start)\n"
                              "SECTIONS {\n"
                              "  .text 0x100000 : { a.o(.text) b.o(.text) } =0x00000000\n"
                              "  .rodata 0x200000 : { a.o(.rodata) b.o(.rodata) } =0x00000000\n"
                              "  .data 0x300000 : { a.o(.data) b.o(.data) } =0x00000000\n"
                              "  .bss 0x400000 (NOLOAD) : { *(.bss) }\n"
                              "  /DISCARD/ : { *(.quarn.*) }\n"
                              "}\n");
    // The script and the objects are given by relative name, so the tool has to run inside dir.
    // --build-id=none keeps an extra note section out of the output.
    auto lld = run_tool("ld.lld", {"-static", "--build-id=none", "-T", "link.ld", "-o", "out.elf", "a.o", "b.o"}, "lld",
                        dir);
    ASSERT_TRUE(lld.started && lld.result.status.code == 0) << lld.output();
    const std::pair<const char*, const Bytes*> kinds[] = {
        {".text", &linked->text}, {".rodata", &linked->rodata}, {".data", &linked->data}};
    for (const auto& [section, ours] : kinds) {
        // section + 1 skips the leading dot, so .text is written to text.bin.
        const std::string out = std::string(section + 1) + ".bin";
        // -O binary with -j writes the raw contents of one section without ELF headers, which can
        // be compared directly with the vector from our linker.
        auto objcopy = run_tool("objcopy", {"-O", "binary", "-j", section, "out.elf", out}, "binutils", dir);
        ASSERT_TRUE(objcopy.started && objcopy.result.status.code == 0) << objcopy.output();
        EXPECT_EQ(object64_test::hex(read_file(dir / out)), object64_test::hex(*ours)) << section;
    }
    // Undefined symbols print without an address and would break the three-field parsing below, so
    // they are filtered out here.
    auto nm = run_tool("nm", {"--defined-only", "out.elf"}, "binutils", dir);
    ASSERT_TRUE(nm.started && nm.result.status.code == 0) << nm.output();
    std::map<std::string, std::uint64_t> theirs;
    std::istringstream rows(nm.result.out.bytes);
    std::string address, type, name;
    while (rows >> address >> type >> name) theirs[name] = std::stoull(address, nullptr, 16);
    // A copy, so that the two image symbols can be erased without touching the link result.
    std::map<std::string, std::uint64_t> ours = linked->symbols;
    ours.erase("__quarn_image_start");  // the linker's own symbols of a kernel link
    ours.erase("__quarn_image_end");
    EXPECT_EQ(theirs, ours);
    // start, msg and table come from a.o, and b_fn, ro_b and counter from b.o. The count also
    // rules out two maps that agree only because both are empty.
    EXPECT_EQ(ours.size(), 6u);
    // The error_code overload does not throw, so a failed cleanup cannot fail the test. A failed
    // ASSERT above returns before this point and leaves the directory in place.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(Linker64Tools, GnuAsAndQrnasmObjectsCallEachOther) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_linker64_gas");
    // back is global because gas.o calls it, while halt stays local to this object.
    object64_test::write_text(dir / "kernel.s",
                              "global start\nglobal back\nextern from_gas\n"
                              "start:\ncall from_gas\nhalt:\nhlt\njmp halt\nback:\nret\n");
    auto qrnasm = run_tool((fs::path(QUARN_BIN_DIR) / "qrnasm").string(),
                           {"assemble", "kernel.s", "--target", "x86_64-quarn-none", "-o", "kernel.o"}, "the qrnasm build",
                           dir);
    ASSERT_TRUE(qrnasm.started && qrnasm.result.status.code == 0) << qrnasm.output();
    // as treats the undeclared name back as an external symbol, so the call needs a relocation
    // that our linker must resolve from a foreign object.
    object64_test::write_text(dir / "gas.s", ".text\n.globl from_gas\nfrom_gas:\n call back\n ret\n");
    auto as = run_tool("as", {"--64", "-o", "gas.o", "gas.s"}, "binutils", dir);
    ASSERT_TRUE(as.started && as.result.status.code == 0) << as.output();

    // kernel.o is passed first although gas.o ends up first in the text, so the addresses checked
    // below also prove that the order comes from the names.
    const std::vector<linker64::LinkInput> inputs = {{"kernel.o", read_file(dir / "kernel.o")},
                                                     {"gas.o", read_file(dir / "gas.o")}};
    auto linked = linker64::link_objects_with_image_start(inputs, object64_test::target_named("x86_64-quarn-none"),
                                                          kBases, "start", std::nullopt);
    ASSERT_TRUE(linked) << linked.error();
    // gas.o sorts first: from_gas at the text base, kernel.o after it at its alignment.
    EXPECT_EQ(linked->symbols.at("from_gas"), 0x100000u);
    // start is not at the text base here because gas.o precedes it, so the entry has to come from
    // the symbol's address and not from the start of the section.
    EXPECT_EQ(linked->entry, linked->symbols.at("start"));
    // One for the call to from_gas and one for the call to back. The jump to halt stays within its
    // own section and adds none.
    EXPECT_EQ(linked->relocations_applied, 2u);

    object64_test::write_file(dir / "text.bin", linked->text);
    // A raw binary carries no format, machine or address, so all three are given as options. With
    // the VMA set to the text base, objdump prints call targets as linked addresses.
    auto objdump = run_tool("objdump", {"-D", "-b", "binary", "-m", "i386:x86-64", "--adjust-vma=0x100000", "text.bin"},
                            "binutils", dir);
    ASSERT_TRUE(objdump.started && objdump.result.status.code == 0) << objdump.output();
    // Builds the text objdump prints for a direct call, such as "call   0x100000" for from_gas.
    // The three spaces are part of the match.
    const auto call_to = [](std::uint64_t address) {
        std::ostringstream text;
        text << "call   0x" << std::hex << address;
        return text.str();
    };
    const std::string& listing = objdump.result.out.bytes;
    EXPECT_NE(listing.find(call_to(linked->symbols.at("back"))), std::string::npos) << listing;
    EXPECT_NE(listing.find(call_to(linked->symbols.at("from_gas"))), std::string::npos) << listing;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
