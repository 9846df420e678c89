// quarnc as a program, judged by real tools: every link route on a real product (an i686 kernel
// under qemu, a Linux program with a gcc object, a Multiboot2 kernel and a flat image of a qrnasm
// object, a Windows program under wine), pack-user on user programs of `quarn build`, the bounded
// input reads, and the dispatch that makes `quarnc build` the build of `quarn build`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/file.hpp"
#include "support/process.hpp"
#include "tests/common/pe64_wine.hpp"
#include "tests/common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_support::ProcessResult;

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Reads at most 64 MiB (1 << 26 bytes). A failed read records a failure without ending the test
// and gives an empty string, so a caller compares against nothing instead of dereferencing an
// empty result.
std::string read_all(const fs::path& path) {
    auto bytes = quarn_support::read_file_bounded(path, std::size_t{1} << 26);
    EXPECT_TRUE(bytes.has_value()) << "cannot read " << path;
    return bytes ? std::move(*bytes) : std::string();
}

// A program of this machine (found on PATH) run in `cwd`; a missing one fails the test naming its
// package.
std::optional<ProcessResult> tool(std::string_view name, std::string_view package, std::vector<std::string> args,
                                  const fs::path& cwd) {
    // The lookup comes before the run so that a missing program is reported with its package name,
    // not as a bare failure to start. Callers get nullopt here and must test the result before
    // using it.
    if (!quarn_support::find_program_on_path(name)) {
        ADD_FAILURE() << name << " is not installed: install the Debian package " << package << " (scripts/setup.sh)";
        return std::nullopt;
    }
    quarn_support::ProcessSpec spec;
    spec.program = std::string(name);
    spec.search_path = true;
    spec.args = std::move(args);
    spec.working_directory = cwd;
    // Each output stream has its own bound of 4 MiB (1 << 22 bytes).
    spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 22;
    auto result = quarn_support::run_process(spec);
    // Only a failure to run the program counts here. A program that ran and returned a bad status
    // comes back as a normal result, and the caller judges it with ASSERT_RAN or its own check.
    EXPECT_TRUE(result.has_value()) << "cannot run " << name;
    if (!result) return std::nullopt;
    return std::move(*result);
}

ProcessResult quarnc(std::vector<std::string> args, const fs::path& cwd) {
    return quarn_test::run_quarn(std::move(args), {}, cwd, {}, "quarnc");
}

ProcessResult quarn(std::vector<std::string> args, const fs::path& cwd) {
    return quarn_test::run_quarn(std::move(args), {}, cwd, {}, "quarn");
}

// The mask 07777 drops the file type from st_mode and keeps the permission, setuid, setgid and
// sticky bits. If stat fails, `info` is still zeroed, so the result is 0 and the caller's
// comparison fails as well.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sets the process umask for one scope (children inherit it).
struct ScopedUmask {
    // umask returns the mask it replaces, so setting the new mask and saving the old one is a
    // single call. The mask belongs to the whole process, which is why the destructor has to put
    // it back before other tests create files.
    mode_t previous;
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
};

// A macro and not a function, because a failed ASSERT_TRUE returns from the function it stands in:
// here that ends the test itself. The failure message carries the status text and everything the
// program wrote to stderr.
#define ASSERT_RAN(result) ASSERT_TRUE((result).status.success()) << (result).status.text() << "\n" << (result).err.bytes

// The value sent through the link is visible in qemu's exit status: the Quarn kernel calls the
// assembler's `ext`, writes the result to an I/O port, and the debug device on that port ends
// qemu. The test needs both objects to be joined correctly in both directions, the call and the
// returned value.
TEST(QuarncRoutes, I686KernelWithAForeignObjectBootsUnderQemu) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_i686");
    write_text(dir / "k.qrn",
               "extern \"C\" fn ext(x: i32) -> i32\n\npub fn kernel_main() -> u32:\n"
               "    native.io_out8(0xF4, ext(0x20) as u8)\n    return 0\n");
    // On entry 0(%esp) holds the return address, so 4(%esp) is the first argument of the C call.
    // The result goes back in eax: 0x20 comes in and 0x21 goes out.
    write_text(dir / "ext.s", ".text\n.globl ext\n.type ext, @function\next:\n  movl 4(%esp), %eax\n  incl %eax\n  ret\n");
    const auto as = tool("as", "binutils", {"--32", "-o", "ext.o", "ext.s"}, dir);
    ASSERT_TRUE(as);
    ASSERT_RAN(*as);
    const auto built = quarn({"build", "k.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"}, dir);
    ASSERT_RAN(built);

    // No --target is given here, and the route taken is the one for an i686 kernel.
    const auto linked = quarnc({"link", "k.o", "ext.o", "-o", "k.elf"}, dir);
    ASSERT_RAN(linked);
    EXPECT_EQ(linked.err.bytes, "");
    const auto grub = tool("grub-file", "grub-common", {"--is-x86-multiboot", "k.elf"}, dir);
    ASSERT_TRUE(grub);
    EXPECT_TRUE(grub->status.success()) << grub->status.text();
    // Idle the boot takes under half a second; the 60-second limit only ends a kernel that hangs.
    const auto boot = tool("timeout", "coreutils",
                           {"60", "qemu-system-i386", "-kernel", "k.elf", "-display", "none", "-no-reboot", "-m", "64",
                            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"},
                           dir);
    ASSERT_TRUE(boot);
    // The kernel writes ext(0x20) = 0x21 to port 0xF4, and isa-debug-exit ends qemu with status
    // (value << 1) | 1, so (33 << 1) | 1 = 67. `timeout` passes that status on, while a kernel
    // that hangs gives 124. The low bit is set in each status the device produces, so a success
    // can't be 0.
    EXPECT_TRUE(boot->status.exited && boot->status.code == 67)
        << boot->status.text() << " (qemu-system-i386 is in the Debian package qemu-system-x86)\n" << boot->err.bytes;

    // Every i686 target links a kernel, and the flat options are not looked at on that route.
    const auto user = quarnc({"link", "--target", "i686-quarn-user", "--flat-load-address", "0x100000", "--entry", "x",
                              "k.o", "ext.o", "-o", "k2.elf"},
                             dir);
    ASSERT_RAN(user);
    // Byte equality with the first link shows that neither the user target nor the flat options
    // and the bogus entry "x" changed anything.
    EXPECT_EQ(read_all(dir / "k2.elf"), read_all(dir / "k.elf"));

    // Without the kernel's object the entry is missing: the diagnostic's text form alone.
    const auto missing = quarnc({"link", "ext.o", "-o", "x.elf"}, dir);
    // The whole of stderr is compared, so an extra line or a source position in the message would
    // fail the test.
    EXPECT_EQ(missing.err.bytes, "UndefinedSymbol: undefined entry symbol 'kernel_main'\n");
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_FALSE(fs::exists(dir / "x.elf"));
    fs::remove_all(dir);
}

// Each link runs under a known umask, because the expected mode depends on it: an executable gets
// 0777 with the mask's bits removed. The program is then run to show that the gcc object was
// really called.
TEST(QuarncRoutes, LinuxProgramWithAGccObjectRunsWithTheUsersModes) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_linux");
    write_text(dir / "main.qrn", "extern \"C\" fn twice(x: i64) -> i64\n\npub fn main() -> i64:\n    return twice(21)\n");
    write_text(dir / "twice.c", "long twice(long x) { return 2 * x; }\n");
    // The flags keep the object down to plain code: no .eh_frame section, no call to
    // __stack_chk_fail, and no endbr64 instructions with their property note.
    const auto gcc = tool("gcc", "gcc",
                          {"-c", "-O2", "-fno-pic", "-fno-asynchronous-unwind-tables", "-fno-stack-protector",
                           "-fcf-protection=none", "twice.c", "-o", "twice.o"},
                          dir);
    ASSERT_TRUE(gcc);
    ASSERT_RAN(*gcc);
    const auto built = quarn({"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "obj", "-o", "main.o"}, dir);
    ASSERT_RAN(built);
    {
        ScopedUmask mask(022);
        const auto linked = quarnc({"link", "--target", "x86_64-quarn-linux", "main.o", "twice.o", "-o", "p"}, dir);
        ASSERT_RAN(linked);
        // 0777 & ~022 = 0755.
        EXPECT_EQ(mode_of(dir / "p"), 0755u);
    }
    {
        // The output has a new name, so the mode seen below comes from this link and not from a
        // file made under the other mask: 0777 & ~077 = 0700.
        ScopedUmask mask(077);
        const auto linked = quarnc({"link", "--target", "x86_64-quarn-linux", "main.o", "twice.o", "-o", "p77"}, dir);
        ASSERT_RAN(linked);
        EXPECT_EQ(mode_of(dir / "p77"), 0700u);
    }
    quarn_support::ProcessSpec spec;
    spec.program = dir / "p";
    const auto run = quarn_support::run_process(spec);
    ASSERT_TRUE(run.has_value());
    // twice(21) = 42, and the value returned by main becomes the exit status.
    EXPECT_TRUE(run->status.exited && run->status.code == 42) << run->status.text();
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Hostile gcc objects on the x86-64 routes

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const fs::path& path) {
    const std::string text = read_all(path);
    return Bytes(text.begin(), text.end());
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    write_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads a little-endian number by starting at its highest byte and shifting down: the bytes 34 12
// with width 2 give 0x1234. `at` throws std::out_of_range past the end, so a wrong offset stops
// the test instead of reading stray memory.
std::uint64_t get_le(const Bytes& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

// The inverse of get_le: 0x1234 with width 2 is stored as 34 12. Bits of `value` above the width
// are dropped, and the vector never grows, so every offset in the file stays valid after a patch.
void set_le(Bytes& bytes, std::size_t at, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i) bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

// The checked `at` in the loop condition also covers a string with no terminator: it throws at the
// end of the file.
std::string c_string_at(const Bytes& bytes, std::size_t at) {
    std::string out;
    while (bytes.at(at) != 0) out.push_back(static_cast<char>(bytes[at++]));
    return out;
}

// The offset of the header of the section named `name` in an ELF64 relocatable object.
std::size_t section_header(const Bytes& elf, std::string_view name) {
    // Offset 0x28 of the ELF64 header holds the file offset of the section header table, 0x3C the
    // number of its entries and 0x3E the index of the section that holds the section names. Each
    // header takes 64 bytes, with the section's file offset at +24 and its size at +32.
    const std::size_t table = get_le(elf, 0x28, 8);
    const std::size_t count = get_le(elf, 0x3C, 2);
    const std::size_t names = get_le(elf, table + 64 * get_le(elf, 0x3E, 2) + 24, 8);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t header = table + 64 * i;
        // The first four bytes of a section header are an offset into the name table, not the name
        // itself.
        if (c_string_at(elf, names + get_le(elf, header, 4)) == name) return header;
    }
    throw std::runtime_error("no section " + std::string(name));
}

// The offset of the symbol table entry of `name`.
std::size_t symbol_entry(const Bytes& elf, std::string_view name) {
    const std::size_t symtab = section_header(elf, ".symtab");
    // The field at +40 of the .symtab header is the index of the string table that belongs to it.
    // Following it avoids mixing up .strtab with the section name table.
    const std::size_t strtab = get_le(elf, get_le(elf, 0x28, 8) + 64 * get_le(elf, symtab + 40, 4) + 24, 8);
    const std::size_t first = get_le(elf, symtab + 24, 8);
    // Symbol entries are 24 bytes each. The loop ends at the table's own size, so the bytes that
    // follow it are not taken for symbols.
    for (std::size_t at = first; at < first + get_le(elf, symtab + 32, 8); at += 24) {
        if (c_string_at(elf, strtab + get_le(elf, at, 4)) == name) return at;
    }
    throw std::runtime_error("no symbol " + std::string(name));
}

// gcc's object of `source` for x86-64, with `patch` applied to its bytes.
void gcc_object(const fs::path& dir, std::string_view stem, std::string_view source,
                const std::function<void(Bytes&)>& patch = {}) {
    const std::string c = std::string(stem) + ".c";
    const std::string o = std::string(stem) + ".o";
    write_text(dir / c, source);
    const auto gcc = tool("gcc", "gcc",
                          {"-c", "-O1", "-ffreestanding", "-fno-pic", "-mno-red-zone", "-fno-asynchronous-unwind-tables",
                           "-fno-stack-protector", "-fcf-protection=none", c, "-o", o},
                          dir);
    ASSERT_TRUE(gcc);
    ASSERT_RAN(*gcc);
    // An empty std::function tests as false, so a case without a patch keeps gcc's object
    // unchanged.
    if (!patch) return;
    Bytes bytes = read_bytes(dir / o);
    patch(bytes);
    write_bytes(dir / o, bytes);
}

// The refusal of a memory image that ends past the 2 GiB that 32-bit signed relocations reach.
std::string past_reach(std::string_view object, std::uint64_t bss) {
    return "E_LINK64_MEMORY: " + std::string(object) + ": .bss of " + std::to_string(bss) +
           " bytes ends the memory image past 0x80000000 (2 GiB), the reach of 32-bit signed relocations\n";
}

// A gcc object whose entry function points past its .text, or whose .bss claims 64 GiB, is refused
// by the Linux and the kernel route: status 1, the route's message naming the object, nothing
// written (the same objects unpatched link).
TEST(QuarncRoutes, GccObjectsThatCannotStartAreRefusedByName) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_hostile_gcc");
    const auto past_text = [](std::string function) {
        // `function` is captured by copy because the returned lambda outlives the parameter.
        return [function](Bytes& elf) {
            const std::uint64_t text_size = get_le(elf, section_header(elf, ".text") + 32, 8);
            // In a relocatable object the value at +8 of a symbol entry is an offset within its
            // section. With a .text of 48 bytes the symbol moves to 64, which is 16 bytes past the
            // end.
            set_le(elf, symbol_entry(elf, function) + 8, 8, text_size + 16);
        };
    };
    // Only the size field of the header changes. A .bss section has no bytes in the file, so the
    // object can claim 64 GiB without growing.
    const auto huge_bss = [](Bytes& elf) { set_le(elf, section_header(elf, ".bss") + 32, 8, std::uint64_t{64} << 30); };
    constexpr std::string_view kBuffer = "char buffer[64];\n";
    constexpr std::string_view kHelper = "int helper(int x) { return x + 1; }\n";
    struct Case {
        std::string label;
        std::string target;
        std::string entry_source;
        // In each case one of the two patches is empty, so a refusal can come from one damaged
        // object only.
        std::function<void(Bytes&)> entry_patch, buffer_patch;
        std::string error;
    };
    const std::string linux_main = "extern char buffer[];\nint helper(int);\nint main(void) { return helper(buffer[0]); }\n";
    const std::string kernel_main =
        "extern char buffer[];\nint helper(int);\nvoid kernel_main(void) { buffer[0] = (char)helper(1); for (;;) {} }\n";
    const Case cases[] = {
        {"Linux, main past .text", "x86_64-quarn-linux", linux_main, past_text("main"), {},
         "E_LINK64_SYMBOL: main.o: linked symbol 'main' exceeds .text bounds\n"},
        {"Linux, 64 GiB .bss", "x86_64-quarn-linux", linux_main, {}, huge_bss, past_reach("buffer.o", std::uint64_t{64} << 30)},
        {"kernel, kernel_main past .text", "x86_64-quarn-none", kernel_main, past_text("kernel_main"), {},
         "E_LINK64_SYMBOL: main.o: linked symbol 'kernel_main' exceeds .text bounds\n"},
        {"kernel, 64 GiB .bss", "x86_64-quarn-none", kernel_main, {}, huge_bss, past_reach("buffer.o", std::uint64_t{64} << 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        gcc_object(dir, "helper", kHelper);
        gcc_object(dir, "main", c.entry_source);
        gcc_object(dir, "buffer", kBuffer);
        // Three inputs are given so that the error has to pick out the right one. The entry's
        // object stands last and the buffer's first.
        const std::vector<std::string> inputs = {"buffer.o", "helper.o", "main.o"};
        std::vector<std::string> args = {"link", "--target", c.target};
        args.insert(args.end(), inputs.begin(), inputs.end());
        // The output name must stay the last argument, because the second link replaces it through
        // args.back().
        args.insert(args.end(), {"-o", "good"});
        // The unpatched objects have to link first. Otherwise the refusal below could come from
        // the sources or the arguments and not from the patch.
        ASSERT_RAN(quarnc(args, dir));

        // Both objects are built again with their patches, and helper.o stays from the first link.
        // The second command differs from the first only in its output name.
        gcc_object(dir, "main", c.entry_source, c.entry_patch);
        gcc_object(dir, "buffer", kBuffer, c.buffer_patch);
        args.back() = "bad";
        const auto refused = quarnc(args, dir);
        EXPECT_EQ(refused.err.bytes, c.error);
        EXPECT_EQ(refused.status.code, 1) << refused.status.text();
        EXPECT_FALSE(fs::exists(dir / "bad"));
    }
    fs::remove_all(dir);
}

// A gcc object with a 100 MiB zeroed array: its file is small and its .bss takes no file bytes,
// so the Linux route links it and the program writes and reads the array's last byte. The same
// object claiming 3 GiB of .bss would end the memory image past what 32-bit signed relocations
// reach, and is refused by name, nothing written.
TEST(QuarncRoutes, GccObjectWithALargeZeroedArrayLinksAndRuns) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_zeroed_array");
    // 104857600 bytes are 100 MiB, so the valid indexes run from 0 to 104857599.
    gcc_object(dir, "big", "char big[104857600];\n");
    gcc_object(dir, "main",
               "extern char big[];\n"
               "int main(void) {\n"
               "    volatile char* p = big;\n"
               "    p[104857599] = 7;\n"
               "    p[0] = 1;\n"
               "    return p[104857599] + p[0] + p[52428800];\n"
               "}\n");
    EXPECT_LT(fs::file_size(dir / "big.o"), 4096u);
    const auto linked = quarnc({"link", "--target", "x86_64-quarn-linux", "big.o", "main.o", "-o", "p"}, dir);
    ASSERT_RAN(linked);
    // The executable stays under 1 MiB, so the 100 MiB array is not written out as zeros there
    // either.
    EXPECT_LT(fs::file_size(dir / "p"), std::uintmax_t{1} << 20);
    quarn_support::ProcessSpec spec;
    spec.program = dir / "p";
    const auto run = quarn_support::run_process(spec);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->status.exited && run->status.code == 8) << run->status.text();

    // 3 GiB alone is more than the 2 GiB limit, so the image ends past it wherever it is loaded.
    const std::uint64_t three_gib = std::uint64_t{3} << 30;
    gcc_object(dir, "big", "char big[104857600];\n",
               [&](Bytes& elf) { set_le(elf, section_header(elf, ".bss") + 32, 8, three_gib); });
    const auto refused = quarnc({"link", "--target", "x86_64-quarn-linux", "big.o", "main.o", "-o", "bad"}, dir);
    EXPECT_EQ(refused.err.bytes, past_reach("big.o", three_gib));
    EXPECT_EQ(refused.status.code, 1) << refused.status.text();
    EXPECT_FALSE(fs::exists(dir / "bad"));
    fs::remove_all(dir);
}

// Among several inputs, an object or archive no reader takes is named in the error: the object
// after the code, the archive after the reader diagnostic's category, the member as "lib.a(m.o)".
TEST(QuarncRoutes, UnreadableInputsAreNamed) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_unreadable");
    gcc_object(dir, "main", "int main(void) { return 0; }\n");
    gcc_object(dir, "helper", "int helper(int x) { return x + 1; }\n");
    const Bytes helper = read_bytes(dir / "helper.o");
    // The first half keeps the ELF header, but the section header table it points to lies at the
    // end of gcc's object and is gone.
    write_bytes(dir / "cut.o", Bytes(helper.begin(), helper.begin() + static_cast<std::ptrdiff_t>(helper.size() / 2)));
    // The S modifier leaves out the archive's symbol index. helper.o is therefore the first
    // member, and its header begins right after the 8-byte archive magic, which the offsets below
    // rely on.
    const auto ar = tool("ar", "binutils", {"rcS", "lib.a", "helper.o"}, dir);
    ASSERT_TRUE(ar);
    ASSERT_RAN(*ar);
    Bytes archive = read_bytes(dir / "lib.a");
    // Even when one of the five bytes is the padding that follows a member of odd size, the member
    // still ends before the size its header states.
    write_bytes(dir / "cutlib.a", Bytes(archive.begin(), archive.end() - 5));
    // The member's header still says its full size: the member itself is cut short.
    write_bytes(dir / "badmember.a", [&] {
        Bytes bytes = archive;
        // A member header takes 60 bytes, from 8 to 68. Its size is decimal text in the 10
        // characters at offset 48, padded with spaces, and std::stoul stops at the first space.
        const std::string header(bytes.begin() + 8, bytes.begin() + 68);
        const std::size_t size = std::stoul(header.substr(48, 10));
        // The first half of the member, its ELF magic included, becomes 0xEE. The archive keeps
        // its length and the header its name, so the archive can still be walked and the error can
        // name helper.o.
        std::fill(bytes.begin() + 68, bytes.begin() + 68 + static_cast<std::ptrdiff_t>(size / 2), 0xEE);
        return bytes;
    }());
    struct Case {
        std::string label;
        std::string input;
        std::string error_start;
        std::string error_end;
    };
    const Case cases[] = {
        {"a cut object", "cut.o", "E_LINK64_EXTERNAL_OBJECT: cut.o: E_EXTERNAL_ELF64: ", "\n"},
        {"a cut archive", "cutlib.a", "InvalidObject: cutlib.a: ", "\n"},
        {"a damaged member", "badmember.a", "E_LINK64_OBJECT: badmember.a(helper.o): E_LINK64_EXTERNAL_OBJECT: ", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto refused = quarnc({"link", "--target", "x86_64-quarn-linux", "main.o", c.input, "-o", "p"}, dir);
        // Only the start and the end of the message are fixed. The reader's own reason stands
        // between them and may be worded differently without failing this test.
        EXPECT_TRUE(refused.err.bytes.starts_with(c.error_start)) << refused.err.bytes;
        EXPECT_TRUE(refused.err.bytes.ends_with(c.error_end)) << refused.err.bytes;
        EXPECT_EQ(refused.status.code, 1) << refused.status.text();
        EXPECT_FALSE(fs::exists(dir / "p"));
    }
    fs::remove_all(dir);
}

// The same two-instruction object goes through both outputs of this target: an ELF image that
// grub-file accepts as Multiboot2, and a headerless binary compared byte for byte.
TEST(QuarncRoutes, QrnasmKernelAsMultiboot2ImageAndAsFlatImage) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_none");
    write_text(dir / "k.s", "global kernel_main\nkernel_main:\n    cli\n    hlt\n");
    const auto assembled = quarn_test::run_quarn({"k.s", "--target", "x86_64-quarn-none", "-o", "k.o"}, {}, dir, {}, "qrnasm");
    ASSERT_RAN(assembled);

    const auto elf = quarnc({"link", "--target", "x86_64-quarn-none", "k.o", "-o", "k64.elf"}, dir);
    ASSERT_RAN(elf);
    const auto grub = tool("grub-file", "grub-common", {"--is-x86-multiboot2", "k64.elf"}, dir);
    ASSERT_TRUE(grub);
    EXPECT_TRUE(grub->status.success()) << grub->status.text();

    ScopedUmask mask(022);
    // The flat load address is what turns this link into a flat image; the target and the object
    // are those of the ELF link above.
    const auto flat = quarnc({"link", "--target", "x86_64-quarn-none", "--flat-load-address", "0x100000",
                              "--flat-max-size", "4096", "k.o", "-o", "k.bin"},
                             dir);
    ASSERT_RAN(flat);
    // cli is FA and hlt is F4, and 14 zero bytes fill the image up to 16. The zeros are built by
    // count because a string literal converted to std::string would end at its first zero byte.
    EXPECT_EQ(read_all(dir / "k.bin"), std::string("\xFA\xF4") + std::string(14, '\0'));
    // A flat image is data, so it gets no execute bits: 0666 & ~022 = 0644.
    EXPECT_EQ(mode_of(dir / "k.bin"), 0644u);
    const auto objdump = tool("objdump", "binutils",
                              {"-D", "-b", "binary", "-m", "i386:x86-64", "--adjust-vma=0x100000", "k.bin"}, dir);
    ASSERT_TRUE(objdump);
    EXPECT_NE(objdump->out.bytes.find("100000:\tfa                   \tcli"), std::string::npos) << objdump->out.bytes;
    EXPECT_NE(objdump->out.bytes.find("100001:\tf4                   \thlt"), std::string::npos) << objdump->out.bytes;
    fs::remove_all(dir);
}

TEST(QuarncRoutes, WindowsProgramRunsUnderWine) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_windows");
    write_text(dir / "w.qrn", "pub fn main() -> i32:\n    return 7\n");
    const auto built = quarn({"build", "w.qrn", "--target", "x86_64-quarn-windows", "--emit", "obj", "-o", "w.obj"}, dir);
    ASSERT_RAN(built);
    const auto linked = quarnc({"link", "--target", "x86_64-quarn-windows", "w.obj", "-o", "w.exe"}, dir);
    ASSERT_RAN(linked);
    const auto run = quarn_test::wine::run({(dir / "w.exe").string()});
    ASSERT_TRUE(run);
    // The 7 returned by main has to arrive as the exit code of the Windows process.
    EXPECT_TRUE(run->status.exited && run->status.code == 7) << run->status.text() << "\n" << run->err.bytes;
    fs::remove_all(dir);
}

// The user programs of a bundle, built by `quarn build --target i686-quarn-user --emit elf`.
class QuarncPackUser : public testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests below can count
    // on both programs being there. TearDown still runs and removes the directory.
    void SetUp() override {
        dir = quarn_test::fresh_temp_dir("quarnc_pack");
        write_text(dir / "init.qrn", "pub fn user_main() -> i32:\n    return 0\n");
        write_text(dir / "sh.qrn", "pub fn user_main() -> i32:\n    let x: i32 = 40\n    return x + 2\n");
        for (const char* name : {"init", "sh"}) {
            const auto built = quarn({"build", std::string(name) + ".qrn", "--target", "i686-quarn-user", "--emit", "elf",
                                      "-o", std::string(name) + ".elf"},
                                     dir);
            ASSERT_RAN(built);
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    // The program `init.elf` changed by `edit`, written as `name`.
    void variant(const std::string& name, const std::function<void(std::string&)>& edit) {
        std::string bytes = read_all(dir / "init.elf");
        edit(bytes);
        write_text(dir / name, bytes);
    }

    fs::path dir;
};

// Stores the value in place, lowest byte first. The index is not checked, so callers must stay
// within the string.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    // The cast to an unsigned byte comes before the OR. Where char is signed, a byte such as 0xFF
    // would otherwise widen to all ones and overwrite the bytes already gathered.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

TEST_F(QuarncPackUser, BundlesProgramsInNameOrderWithTheirDigests) {
    // The programs are given as SH and then INIT, the reverse of name order, so the entries
    // checked below show that the packer sorts them.
    const auto packed = quarnc({"pack-user", "SH=sh.elf", "INIT=init.elf", "-o", "p.qrup"}, dir);
    ASSERT_RAN(packed);
    EXPECT_EQ(packed.err.bytes, "");
    const std::string bundle = read_all(dir / "p.qrup");
    // A 64-byte header and two 64-byte entries make 192 bytes. The reads of the header and the
    // entries below depend on this check.
    ASSERT_GE(bundle.size(), 192u);
    // The length 8 is given explicitly because the text contains zero bytes.
    EXPECT_EQ(bundle.substr(0, 8), std::string("QRUP1\0\0\0", 8));
    EXPECT_EQ(get32(bundle, 12), 2u);
    // Entries begin at 64 and 128. Within an entry the payload's offset is at +4, its size at +8,
    // its 32-byte digest at +12 and, right after that, the name at +44.
    EXPECT_EQ(bundle.substr(64 + 44, 4), "INIT");
    EXPECT_EQ(bundle.substr(128 + 44, 2), "SH");
    // The 32-bit value at offset 28 is the size of the whole bundle.
    EXPECT_EQ(get32(bundle, 28), bundle.size());
    // Each payload is its program, and each digest is sha256sum's.
    for (const auto& [entry, file] : {std::pair{64u, "init.elf"}, std::pair{128u, "sh.elf"}}) {
        const std::string program = read_all(dir / file);
        EXPECT_EQ(bundle.substr(get32(bundle, entry + 4), get32(bundle, entry + 8)), program) << file;
        const auto sum = tool("sha256sum", "coreutils", {file}, dir);
        ASSERT_TRUE(sum);
        std::string digest;
        for (std::size_t i = 0; i < 32; ++i) {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<std::uint8_t>(bundle[entry + 12 + i]);
            // The high half of the byte comes first, as in sha256sum's output: 0xAF becomes "af".
            digest += kHex[byte >> 4];
            digest += kHex[byte & 15];
        }
        // sha256sum prints 64 hex digits and then the file name, so only the digits are compared.
        EXPECT_EQ(sum->out.bytes.substr(0, 64), digest) << file;
    }
}

TEST_F(QuarncPackUser, RefusesProgramsOutsideTheCompactFormAndBadNames) {
    // Zero padding makes the file 4097 bytes long, one more than 4 KiB.
    variant("big.elf", [](std::string& b) { b.resize(4097, '\0'); });
    // Offset 32 of an ELF32 header is the file offset of the section header table. The value 52
    // places one directly after the 52-byte ELF header.
    variant("sections.elf", [](std::string& b) { put32(b, 32, 52); });
    // Byte 44 is the low byte of the number of program headers, which becomes 3.
    variant("three.elf", [](std::string& b) { b[44] = 3; });
    // Program headers of 32 bytes follow the 52-byte ELF header, so the second begins at 52 + 32 =
    // 84 and its file offset is at +4. Adding 1 shifts where that segment starts in the file.
    variant("apart.elf", [](std::string& b) { put32(b, 84 + 4, get32(b, 84 + 4) + 1); });
    // This file has no ELF magic at all, so it meets a different message from the variants, which
    // are still ELF files.
    write_text(dir / "text.elf", std::string(200, 'x'));
    fs::copy_file(dir / "init.elf", dir / "b=c.elf");

    const std::string compact = ": error[elf32]: QRUP1 packer requires the canonical compact i686-quarn-user ELF\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"big.elf", "big.elf" + compact},
        {"sections.elf", "sections.elf" + compact},
        {"three.elf", "three.elf" + compact},
        {"apart.elf", "apart.elf" + compact},
        {"text.elf", "text.elf: error[elf32]: QRUP1 packer produced an invalid ELF32/i386 executable\n"},
    };
    for (const auto& [file, message] : cases) {
        const auto packed = quarnc({"pack-user", "A=" + file, "-o", "p.qrup"}, dir);
        EXPECT_EQ(packed.err.bytes, message) << file;
        EXPECT_EQ(packed.status.code, 1) << file;
    }
    const auto lower = quarnc({"pack-user", "init=init.elf", "-o", "p.qrup"}, dir);
    EXPECT_EQ(lower.err.bytes, "InvalidObject: invalid QRUP1 program name 'init'\n");
    EXPECT_EQ(lower.status.code, 1);
    // One check covers every refusal above, since they all name the same output file.
    EXPECT_FALSE(fs::exists(dir / "p.qrup"));

    // The name ends at the first "=": the path keeps the rest.
    const auto equals = quarnc({"pack-user", "A=b=c.elf", "-o", "p.qrup"}, dir);
    ASSERT_RAN(equals);
    // The zero byte after the A shows that the stored name ends there and is not "A=b".
    EXPECT_EQ(read_all(dir / "p.qrup").substr(64 + 44, 2), std::string("A\0", 2));
}

TEST(QuarncBoundedReads, DevicesFifosAndHugeFilesEndAtOnce) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_bounded");
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo((dir / "fifo.o").c_str(), 0600), 0);
    {
        std::ofstream sparse(dir / "big.o", std::ios::binary);
        // Seeking to the last byte of 65 MiB and writing only that one gives a file of 68157440
        // bytes, with a hole that takes almost no disk space where the file system supports it.
        sparse.seekp((65 << 20) - 1);
        sparse.put('\0');
    }
    // The full path is needed because `timeout` starts quarnc itself, outside the helper used by
    // the other tests.
    const std::string quarnc_path = (fs::path(QUARN_BIN_DIR) / "quarnc").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"link", "/dev/zero", "-o", "x"}, "error[input]: could not read '/dev/zero': InvalidInput\n"},
        {{"link", "fifo.o", "-o", "x"}, "error[input]: could not read 'fifo.o': InvalidInput\n"},
        {{"link", "big.o", "-o", "x"}, "error[input]: could not read 'big.o': FileTooLarge\n"},
        {{"pack-user", "A=/dev/zero", "-o", "x"}, "error[input]: could not read '/dev/zero': InvalidInput\n"},
        {{"pack-user", "A=fifo.o", "-o", "x"}, "error[input]: could not read 'fifo.o': InvalidInput\n"},
    };
    // Each refusal comes at once (idle well under a second for all of them); the 20-second limit
    // tells a read that blocks on the FIFO or /dev/zero apart from one that is refused.
    for (const auto& [words, message] : cases) {
        std::vector<std::string> args = {"20", quarnc_path};
        args.insert(args.end(), words.begin(), words.end());
        const auto run = tool("timeout", "coreutils", args, dir);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->err.bytes, message) << words[1];
        // `timeout` returns 124 when its limit ends the program, so status 1 means that quarnc
        // refused the input by itself.
        EXPECT_EQ(run->status.code, 1) << run->status.text();
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
    fs::remove_all(dir);
}

TEST(QuarncDispatch, BuildWithAndWithoutTheWordAndQuarnBuildAgree) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarnc_dispatch");
    write_text(dir / "k.qrn", "pub fn kernel_main() -> u32:\n    native.io_out8(0xF4, 0x10)\n    return 0\n");
    // `-o` stands last so that the output name can be appended directly after it.
    const std::vector<std::string> rest = {"--target", "i686-quarn-none", "--emit", "elf", "--dump-ir",
                                           "--dump-machine-code", "-o"};
    // `head` is taken by copy and decides whether the word "build" is present. The options that
    // follow are the same for all three commands.
    const auto with_word = [&](std::vector<std::string> head, const std::string& output) {
        head.insert(head.end(), rest.begin(), rest.end());
        head.push_back(output);
        return head;
    };
    const auto a = quarnc(with_word({"build", "k.qrn"}, "a.elf"), dir);
    const auto b = quarnc(with_word({"k.qrn"}, "b.elf"), dir);
    const auto c = quarn(with_word({"build", "k.qrn"}, "c.elf"), dir);
    ASSERT_RAN(a);
    ASSERT_RAN(b);
    ASSERT_RAN(c);
    EXPECT_EQ(a.err.bytes, "");
    // Without this check three empty dumps would count as agreement.
    EXPECT_FALSE(a.out.bytes.empty());
    // The three runs write to different files, so equal dumps also mean that the output name does
    // not appear in them.
    EXPECT_EQ(a.out.bytes, b.out.bytes);
    EXPECT_EQ(a.out.bytes, c.out.bytes);
    const std::string product = read_all(dir / "a.elf");
    // read_all gives an empty string on failure, so this keeps the comparisons below from passing
    // on files that could not be read.
    EXPECT_FALSE(product.empty());
    EXPECT_EQ(product, read_all(dir / "b.elf"));
    EXPECT_EQ(product, read_all(dir / "c.elf"));
    fs::remove_all(dir);
}

}  // namespace
