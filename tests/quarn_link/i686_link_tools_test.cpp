// Linked i686 products judged by real tools: readelf reads the kernel image and the user program,
// grub-file accepts the kernel as Multiboot, and Quarn kernels compiled by the i686 back end
// boot under qemu-system-i386 and report through I/O ports.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "../quarn_codegen/disassembly.hpp"
#include "quarn_link/i686/driver.hpp"
#include "support/file.hpp"
#include "tests/common/native_pipeline.hpp"
#include "tests/common/test_support.hpp"

namespace {

namespace linker = quarn_native::linker;
namespace elf32 = quarn_native::elf32;
using Bytes = std::vector<std::uint8_t>;
using native_pipeline::ProgramKind;
using quarn_codegen_test::run_tool;
using quarn_codegen_test::write_file;

// The letters 79 and 75, "OK", are written only if the first argument is the value a Multiboot
// loader passes in EAX. The write to 0xF4 lies outside the condition, so a wrong argument still
// ends the run and is told apart by its empty output.
constexpr std::string_view kMultibootKernel = R"(pub fn kernel_main(magic: u32, info: usize) -> u32:
    if magic == 0x2BADB002:
        native.io_out8(0xE9, 79)
        native.io_out8(0xE9, 75)
    native.io_out8(0xF4, 0x21)
    return 0
)";

// Without parameters the kernel gets the shorter 19-byte stub, and the letters are written
// unconditionally.
constexpr std::string_view kLegacyKernel = R"(pub fn kernel_main() -> u32:
    native.io_out8(0xE9, 79)
    native.io_out8(0xE9, 75)
    native.io_out8(0xF4, 0x21)
    return 0
)";

// The exit value comes from the foreign function: ext adds one, so 0x20 in must give 0x21 out. A
// fault in passing the argument or the result changes the exit code.
constexpr std::string_view kExternKernel = R"(extern "C" fn ext(x: i32) -> i32

pub fn kernel_main() -> u32:
    native.io_out8(0xF4, ext(0x20) as u8)
    return 0
)";

// The kernel of `source` linked as m0000.o beside `others`.
std::expected<elf32::ElfArtifact, std::string> link_kernel(std::string_view source,
                                                           std::vector<linker::LinkInput> others = {}) {
    auto object = native_pipeline::compile_i686_object(source, ProgramKind::Kernel);
    if (!object) return std::unexpected(object.error());
    // Being last in the vector does not make the kernel last in the link, as the driver orders
    // inputs by name.
    others.push_back(linker::LinkInput::make("m0000.o", std::move(*object)));
    auto linked = linker::link_object_bytes(others);
    if (!linked) return std::unexpected("link failed: " + quarn_native::diagnostics::to_string(linked.error()));
    return std::move(*linked);
}

// The status is the one reported by timeout, which passes on the emulator's exit code or returns
// 124 when the limit ends the run.
struct Boot {
    quarn_support::ExitStatus status;
    std::string debug_output;
};

// Boots `kernel` headless with the debug console on a file and isa-debug-exit at port 0xF4, for
// at most 60 seconds (idle a boot takes under half a second: the limit only ends a hang).
std::expected<Boot, std::string> boot(const elf32::ElfArtifact& kernel, std::string_view stem) {
    // Looked up separately because the program started below is timeout. Without this check a
    // missing emulator would appear only as an odd exit code from timeout.
    if (auto qemu = quarn_codegen_test::find_tool("qemu-system-i386", "qemu-system-x86"); !qemu) {
        return std::unexpected(qemu.error());
    }
    const auto dir = quarn_test::fresh_temp_dir(stem);
    write_file(dir / "k.elf", kernel.bytes);
    const auto debug = dir / "dbg.txt";
    // The debug console listens on port 0xE9 by default and its bytes go to the file. A write of v
    // to the exit device ends the emulator with code (v << 1) | 1.
    auto run = run_tool("timeout", "coreutils",
                        {"60", "qemu-system-i386", "-kernel", (dir / "k.elf").string(), "-display", "none",
                         "-no-reboot", "-m", "64", "-debugcon", "file:" + debug.string(), "-device",
                         "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    if (!run) return std::unexpected(run.error());
    // The file is read before the directory goes, and the result is tested after that, so the
    // directory is removed whether or not the console file exists.
    auto output = quarn_support::read_file_bounded(debug, 1 << 16);
    std::filesystem::remove_all(dir);
    if (!output) return std::unexpected("no debug console file; qemu said: " + run->err);
    return Boot{run->status, std::move(*output)};
}

TEST(I686LinkTools, MultibootKernelBootsAndReadsTheMagic) {
    const auto kernel = link_kernel(kMultibootKernel);
    ASSERT_TRUE(kernel.has_value()) << kernel.error();
    // This stub is 27 bytes, 8 more than for a kernel without parameters, because it also has to
    // hand over the two arguments.
    EXPECT_NE(kernel->dump.find("bootstrap .text+0x00000000 size=27 entry=kernel_main"), std::string::npos)
        << kernel->dump;
    const auto booted = boot(*kernel, "i686_link_boot_multiboot");
    ASSERT_TRUE(booted.has_value()) << booted.error();
    EXPECT_TRUE(booted->status.exited) << booted->status.text();
    // 0x21 is 33, so the expected code is 33 * 2 + 1 = 67. The code is always odd, which keeps a
    // guest's exit apart from an ordinary exit with 0.
    EXPECT_EQ(booted->status.code, (0x21 << 1) | 1) << booted->status.text();
    // The exit code alone does not show that the magic arrived. These letters do.
    EXPECT_EQ(booted->debug_output, "OK");
}

TEST(I686LinkTools, LegacyKernelBoots) {
    const auto kernel = link_kernel(kLegacyKernel);
    ASSERT_TRUE(kernel.has_value()) << kernel.error();
    EXPECT_NE(kernel->dump.find("bootstrap .text+0x00000000 size=19 entry=kernel_main"), std::string::npos);
    const auto booted = boot(*kernel, "i686_link_boot_legacy");
    ASSERT_TRUE(booted.has_value()) << booted.error();
    // 67 is (0x21 << 1) | 1 once more.
    EXPECT_EQ(booted->status.code, 67) << booted->status.text();
    EXPECT_EQ(booted->debug_output, "OK");
}

TEST(I686LinkTools, KernelCallsAForeignObjectThroughCdecl) {
    const auto dir = quarn_test::fresh_temp_dir("i686_link_ext");
    // Under cdecl the first argument lies just above the return address, at 4(%esp), and the
    // result is returned in EAX.
    write_file(dir / "ext.s", ".text\n.globl ext\n.type ext, @function\next:\n  movl 4(%esp), %eax\n  incl %eax\n  ret\n");
    const auto assembled = run_tool("as", "binutils", {"--32", "-o", (dir / "ext.o").string(), (dir / "ext.s").string()});
    ASSERT_TRUE(assembled.has_value()) << assembled.error();
    ASSERT_TRUE(assembled->status.success()) << assembled->err;
    auto ext = quarn_support::read_file_bounded(dir / "ext.o", 1 << 20);
    ASSERT_TRUE(ext.has_value());
    std::filesystem::remove_all(dir);
    const auto kernel =
        link_kernel(kExternKernel, {linker::LinkInput::make("ext.o", Bytes(ext->begin(), ext->end()))});
    ASSERT_TRUE(kernel.has_value()) << kernel.error();
    // ext.o sorts before m0000.o and so becomes input 0.
    EXPECT_NE(kernel->dump.find("input 0 ext.o\n"), std::string::npos);
    // Only the kind and the symbol name are matched, since the addresses depend on the code
    // generated for the kernel.
    EXPECT_NE(kernel->dump.find(" Pc32 ext S="), std::string::npos) << kernel->dump;
    const auto booted = boot(*kernel, "i686_link_boot_ext");
    ASSERT_TRUE(booted.has_value()) << booted.error();
    EXPECT_EQ(booted->status.code, 67) << booted->status.text();
}

// Splits on blanks.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    // Extraction skips runs of blanks, so padded columns yield no empty words and a column can be
    // addressed by its index.
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Formats an address as readelf prints it in the symbol table: eight lower-case digits, padded
// with zeros and without a prefix.
std::string hex8(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

TEST(I686LinkTools, ReadelfAndGrubAcceptTheKernelImage) {
    const auto kernel = link_kernel(kMultibootKernel);
    ASSERT_TRUE(kernel.has_value()) << kernel.error();
    const auto dir = quarn_test::fresh_temp_dir("i686_link_readelf");
    const auto path = dir / "k.elf";
    write_file(path, kernel->bytes);

    // -W keeps each program header and symbol on one line, which the patterns and the column
    // indexes below rely on.
    const auto readelf = run_tool("readelf", "binutils", {"-W", "-h", "-l", "-S", "-s", path.string()});
    ASSERT_TRUE(readelf.has_value()) << readelf.error();
    ASSERT_TRUE(readelf->status.success()) << readelf->err;
    // readelf can warn about a malformed file and still exit with 0, so its error stream must be
    // empty too.
    EXPECT_EQ(readelf->err, "");
    const std::string& out = readelf->out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Type:\\s+EXEC \\(Executable file\\)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Machine:\\s+Intel 80386"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Entry point address:\\s+0x100010\n"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Number of section headers:\\s+9\n"))) << out;
    // The two groups capture the size in the file and the size in memory. They are compared with
    // the layout, as both depend on the compiled kernel.
    const std::regex load("\\n\\s+LOAD\\s+0x001000 0x00100000 0x00100000 0x([0-9a-f]+) 0x([0-9a-f]+) RWE 0x1000\\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, load)) << out;
    EXPECT_EQ(std::stoul(match[1].str(), nullptr, 16), kernel->layout.file_image_size);
    EXPECT_EQ(std::stoul(match[2].str(), nullptr, 16), kernel->layout.memory_image_size);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') > 0, true);
    EXPECT_EQ(std::regex_search(out, std::regex("\\n\\s+LOAD.*\\n\\s+LOAD")), false) << "one LOAD only";

    // Every symbol line of the writer's report appears in readelf's table with its address and size.
    const std::uint32_t addresses[] = {kernel->layout.text_address, kernel->layout.rodata_address,
                                       kernel->layout.data_address, kernel->layout.bss_address};
    // Groups are binding, kind, name, section, offset and size, in that order. The loop below uses
    // them by number.
    const std::regex report_symbol("symbol (Local|Global) (Function|Object|Section) \"([^\"]*)\" "
                                   "\\.(text|rodata|data|bss)\\+0x([0-9a-f]{8}) size=([0-9]+)");
    int compared = 0;
    std::istringstream report(kernel->dump);
    for (std::string line; std::getline(report, line);) {
        if (!std::regex_match(line, match, report_symbol)) continue;
        const std::string section = match[4].str();
        const std::size_t index = section == "text" ? 0 : section == "rodata" ? 1 : section == "data" ? 2 : 3;
        // The report gives offsets within a section while an executable's symbol table holds
        // addresses. For example _start at .text+0x00000000 becomes 0x00100010.
        const std::uint32_t value = addresses[index] + static_cast<std::uint32_t>(std::stoul(match[5].str(), nullptr, 16));
        const std::string name = match[3].str();
        const std::string bind = match[1].str() == "Local" ? "LOCAL" : "GLOBAL";
        const std::string type = match[2].str() == "Function" ? "FUNC" : match[2].str() == "Object" ? "OBJECT" : "SECTION";
        bool found = false;
        std::istringstream table(out);
        for (std::string row; std::getline(table, row);) {
            const auto words = fields(row);
            // A named row has eight columns: number, value, size, type, binding, visibility,
            // section index and name. Other lines of the output, such as headers and unnamed
            // symbols, are skipped. If several rows carry the name, each of them has to match.
            if (words.size() != 8 || words[7] != name) continue;
            found = true;
            EXPECT_EQ(words[1], hex8(value)) << name;
            EXPECT_EQ(words[2], match[6].str()) << name;
            EXPECT_EQ(words[3], type) << name;
            EXPECT_EQ(words[4], bind) << name;
        }
        EXPECT_TRUE(found) << "readelf lists no symbol " << name << "\n" << out;
        ++compared;
    }
    // Guards against a change in the report format that would make the pattern match nothing and
    // leave the loop without a single comparison.
    EXPECT_GE(compared, 6);  // the five synthetic symbols and kernel_main at least

    const auto grub = run_tool("grub-file", "grub-common", {"--is-x86-multiboot", path.string()});
    ASSERT_TRUE(grub.has_value()) << grub.error();
    // grub-file answers through its exit status, where 0 means that the file was recognised.
    EXPECT_TRUE(grub->status.success()) << grub->status.text() << grub->err;

    // The flat image is the loadable segment's file bytes.
    const Bytes header = {0x02, 0xB0, 0xAD, 0x1B, 0x02, 0x00, 0x00, 0x00, 0xFC, 0x4F, 0x52, 0xE4};
    // The size is asserted first, since the next line forms an iterator 12 bytes in. Read as three
    // little-endian words, the expected header adds up to 0 modulo 2^32, as Multiboot requires of
    // magic, flags and checksum.
    ASSERT_GE(kernel->image.size(), header.size());
    EXPECT_EQ(Bytes(kernel->image.begin(), kernel->image.begin() + 12), header);
    // Has to hold before the comparison below, which takes file_image_size bytes from file offset
    // 0x1000.
    ASSERT_EQ(kernel->image.size(), kernel->layout.file_image_size);
    EXPECT_EQ(kernel->image,
              Bytes(kernel->bytes.begin() + 0x1000, kernel->bytes.begin() + 0x1000 + kernel->layout.file_image_size));
    std::filesystem::remove_all(dir);
}

// Takes a user program from source to a linked file, checks it with readelf, and then repeats the
// link without the profile marker to see it refused.
TEST(I686LinkTools, QuarnUserProgramLinksAndReadelfReadsIt) {
    constexpr std::string_view source = "pub fn user_main() -> i32:\n    return 7\n";
    auto object = native_pipeline::compile_i686_object(source, ProgramKind::User);
    ASSERT_TRUE(object.has_value()) << object.error();
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("m0000.o", *object)};
    const auto program = linker::link_user_object_bytes(inputs);
    ASSERT_TRUE(program.has_value()) << quarn_native::diagnostics::to_string(program.error());
    EXPECT_LE(program->bytes.size(), 4096u);
    EXPECT_NE(program->dump.find("bootstrap .text+0x00000000 size=16 entry=user_main stack=none\n"), std::string::npos);
    EXPECT_NE(program->dump.find("stack .bss+0x00000000..0x00000000\n"), std::string::npos);

    const auto dir = quarn_test::fresh_temp_dir("i686_link_user");
    write_file(dir / "user.elf", program->bytes);
    const auto readelf = run_tool("readelf", "binutils", {"-W", "-h", "-l", (dir / "user.elf").string()});
    // Removed before the assertions, since a failing ASSERT leaves the test at once.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(readelf.has_value()) << readelf.error();
    ASSERT_TRUE(readelf->status.success()) << readelf->err;
    EXPECT_EQ(readelf->err, "");
    const std::string& out = readelf->out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Entry point address:\\s+0x400000\n"))) << out;
    // The user program carries no section table. Its two program headers describe everything there
    // is to load.
    EXPECT_TRUE(std::regex_search(out, std::regex("Number of section headers:\\s+0\n"))) << out;
    // The code lies directly after the headers, at 0x74. Alignment is 1 because ELF wants file
    // offset and address to agree modulo the alignment, and 0x74 and 0x00400000 do not agree
    // modulo a page.
    EXPECT_TRUE(std::regex_search(out, std::regex("\\n\\s+LOAD\\s+0x000074 0x00400000 0x00400000 0x[0-9a-f]+ 0x[0-9a-f]+ R E 0x1\\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\n\\s+LOAD\\s+0x[0-9a-f]+ 0x00401000 0x00401000 0x[0-9a-f]+ 0x[0-9a-f]+ RW  0x1\\n")))
        << out;

    // Without the profile marker the user link refuses the object.
    auto unmarked = native_pipeline::compile_i686_object(source, ProgramKind::User, {.profile_marker = false});
    ASSERT_TRUE(unmarked.has_value()) << unmarked.error();
    const std::vector<linker::LinkInput> unmarked_inputs = {linker::LinkInput::make("m0000.o", *unmarked)};
    const auto refused = linker::link_user_object_bytes(unmarked_inputs);
    // Must stop the test on an unexpected success, because error() may only be called on a result
    // that holds one.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "user link requires canonical user profile metadata in 'm0000.o'");
}

}  // namespace
