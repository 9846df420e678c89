// The PE32+ console image: RVA plan, KERNEL32.dll import block and its COFF object, entry stub,
// writer and header check.
#include "quarn_link/image/pe64.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "quarn_hir/analysis/types.hpp"
#include "quarn_object/coff/coff64.hpp"
#include "support/text.hpp"

namespace quarn_native::pe64 {

// Evaluates a check once and returns its error text from the enclosing function, which may return
// any std::expected whose error is a string. A success value is dropped, so calls whose result is
// needed are spelled out instead. The do/while makes it one statement, which lets it stand as the
// unbraced body of a for loop.
#define PE_TRY(expr)                                                     \
    do {                                                                 \
        auto check_result = (expr);                                      \
        if (!check_result) return std::unexpected(check_result.error()); \
    } while (false)

namespace {

using Fail = std::unexpected<std::string>;
using quarn_native::target::TargetSpec;

// The order fixes the slots: name i is served by the address-table slot at kIatOffset + 8 * i.
// ExitProcess must stay first, because the entry stub is given the address of slot 0. Changing a
// name or the count also moves the offsets below and kImportBlockSize.
constexpr std::array<std::string_view, 8> kFunctions = {
    "ExitProcess", "GetStdHandle", "ReadFile",    "WriteFile",
    "CloseHandle", "VirtualAlloc", "VirtualFree", "QueryPerformanceCounter",
};
constexpr std::string_view kLibrary = "KERNEL32.dll";
// The import block is laid out by hand: two 20-byte descriptors end at 40, the lookup table takes
// 72 bytes up to 112, the address table 72 more up to 184, the hint/name entries 124 up to 308,
// and the library name with its zero byte 13, giving 321.
constexpr std::uint32_t kLookupOffset = 40;
constexpr std::uint32_t kHintNameOffset = 184;
constexpr std::uint32_t kLibraryNameOffset = 308;
constexpr std::uint32_t kTableSize = 72;  // eight slots and the terminating zero
constexpr std::uint32_t kPeOffset = 0x80;
// The 4-byte signature and 20-byte COFF header after 0x80 put the optional header at 0x98; its
// 0xF0 bytes end at 0x188. Three 40-byte section headers then end at exactly 0x200, which is
// kHeaderSize, so a fourth section would not fit.
constexpr std::uint32_t kSectionHeaders = 0x188;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Looks the target up by triple on each call. A missing entry is a programming error rather than
// bad input, so it throws instead of returning an E_PE_ text.
const TargetSpec& windows_target() {
    for (const TargetSpec& t : quarn_native::target::targets()) {
        if (t.triple == "x86_64-quarn-windows") return t;
    }
    throw std::logic_error("PE32+ writer: the Windows target is missing from the target table");
}

// The record's debug text: "TargetSpec { triple: \"...\", machine: X86_64, ... }".
std::string target_debug_text(const TargetSpec& t) {
    namespace target = quarn_native::target;
    std::string out = "TargetSpec { triple: ";
    quarn_hir::append_debug(out, t.triple);
    out += ", machine: ";
    out += target::name(t.machine);
    out += ", os: ";
    out += target::name(t.os);
    out += ", profile: ";
    quarn_hir::append_debug(out, t.profile);
    out += ", layout: ";
    quarn_hir::append_debug(out, t.layout);
    out += ", quarn_abi: ";
    out += target::name(t.quarn_abi);
    out += ", c_abi: ";
    // The C ABI is optional, so it is printed in the Some(...)/None form while the other names
    // stand bare.
    if (t.c_abi) {
        out += "Some(";
        out += target::name(*t.c_abi);
        out += ")";
    } else {
        out += "None";
    }
    out += ", object_format: ";
    out += target::name(t.object_format);
    out += ", executable_format: ";
    out += target::name(t.executable_format);
    out += ", entry: ";
    out += target::name(t.entry);
    out += " }";
    return out;
}

// Writes the low `width` bytes of `value`, least significant first. Higher bits are dropped
// without an error, so sizes that may be too large must pass u32v before they reach p32.
std::expected<void, std::string> store(std::span<std::uint8_t> buffer, std::uint64_t at, std::uint64_t value,
                                       unsigned width, std::string_view failure) {
    // Testing `at` against the size first keeps the subtraction from wrapping, and no sum at +
    // width is formed that could overflow.
    if (at > buffer.size() || buffer.size() - at < width) return Fail(err("E_PE_RANGE", failure));
    for (unsigned i = 0; i < width; ++i) buffer[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return {};
}

std::expected<std::uint64_t, std::string> load(std::span<const std::uint8_t> buffer, std::uint64_t at,
                                               unsigned width, std::string_view failure) {
    if (at > buffer.size() || buffer.size() - at < width) return Fail(err("E_PE_RANGE", failure));
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift; otherwise it would be promoted to a signed
    // int, and a high byte shifted by 24 could reach the sign bit.
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{buffer[at + i]} << (8 * i);
    return value;
}

// d32 of a PC-relative field whose instruction ends at `next`.
std::expected<std::uint32_t, std::string> rel32(std::uint64_t target, std::uint64_t next) {
    // The unsigned subtraction wraps for a target that lies before `next`, and the cast turns it
    // into a negative distance: target 0x1000 with next 0x1009 gives -9, stored as 0xFFFFFFF7.
    const auto difference = static_cast<std::int64_t>(target - next);
    if (difference < std::numeric_limits<std::int32_t>::min() ||
        difference > std::numeric_limits<std::int32_t>::max()) {
        return Fail(err("E_PE_RANGE", "rel32 overflow"));
    }
    return static_cast<std::uint32_t>(difference);
}

// Lower-case hexadecimal digits without leading zeros.
std::string hex(std::uint64_t value) {
    std::string digits;
    // The loop body runs before the test so that zero yields "0" and not an empty string.
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

// One message serves every failed target, entry or layout-order check, so it prints all three
// inputs and leaves it to the reader to see which one is off.
std::string target_error(const linker64::LinkedSections& sections, const PeLayout& layout) {
    return err("E_PE_TARGET", quarn_support::concat("invalid Windows QUARN64 linked image target=",
                                                    target_debug_text(sections.target), " entry=0x",
                                                    hex(sections.entry), " layout=", debug_text(layout)));
}

}  // namespace

std::string debug_text(const PeLayout& layout) {
    return quarn_support::concat("PeLayout { text_rva: ", layout.text_rva, ", rodata_rva: ", layout.rodata_rva,
                                 ", data_rva: ", layout.data_rva, ", bss_rva: ", layout.bss_rva, " }");
}

std::span<const std::string_view, 8> imported_functions() { return kFunctions; }

std::string err(std::string_view code, std::string_view message) {
    std::string text(code);
    text += ": ";
    text += message;
    return text;
}

std::expected<void, std::string> p16(std::span<std::uint8_t> buffer, std::uint64_t at, std::uint64_t value) {
    return store(buffer, at, value, 2, "u16 write");
}
std::expected<void, std::string> p32(std::span<std::uint8_t> buffer, std::uint64_t at, std::uint64_t value) {
    return store(buffer, at, value, 4, "u32 write");
}
std::expected<void, std::string> p64(std::span<std::uint8_t> buffer, std::uint64_t at, std::uint64_t value) {
    return store(buffer, at, value, 8, "u64 write");
}

std::expected<std::uint16_t, std::string> g16(std::span<const std::uint8_t> buffer, std::uint64_t at) {
    auto value = load(buffer, at, 2, "u16 read");
    if (!value) return Fail(value.error());
    return static_cast<std::uint16_t>(*value);
}
std::expected<std::uint32_t, std::string> g32(std::span<const std::uint8_t> buffer, std::uint64_t at) {
    auto value = load(buffer, at, 4, "u32 read");
    if (!value) return Fail(value.error());
    return static_cast<std::uint32_t>(*value);
}

// Guards the values that go into 32-bit header fields, since p32 alone would cut them off.
std::expected<std::uint32_t, std::string> u32v(std::uint64_t value) {
    if (value > kU32Max) return Fail(err("E_PE_RANGE", "u32 overflow"));
    return static_cast<std::uint32_t>(value);
}

std::expected<std::uint64_t, std::string> align(std::uint64_t value, std::uint64_t alignment) {
    // The mask below works only for powers of two. The alignments are constants chosen by the
    // callers, so a wrong one throws, while a value too large to round up is returned as an error.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        throw std::logic_error("PE32+ writer: alignment is not a power of two");
    }
    if (value > std::numeric_limits<std::uint64_t>::max() - (alignment - 1)) {
        return Fail(err("E_PE_RANGE", "alignment overflow"));
    }
    // Adding alignment - 1 and clearing the low bits leaves exact multiples alone: with 4096,
    // 0x2000 stays 0x2000 and 0x2001 becomes 0x3000.
    return (value + alignment - 1) & ~(alignment - 1);
}

std::expected<void, std::string> section(std::span<std::uint8_t> buffer, std::uint64_t at, std::string_view name,
                                         std::uint64_t virtual_size, std::uint64_t rva, std::uint64_t file_size,
                                         std::uint64_t file_offset, std::uint32_t characteristics) {
    if (name.size() > 8) throw std::logic_error("PE32+ writer: section name longer than 8 bytes");
    // All four values are checked before the buffer is touched, so an oversized one leaves the
    // header area unchanged.
    for (const std::uint64_t value : {virtual_size, rva, file_size, file_offset}) PE_TRY(u32v(value));
    if (at > buffer.size() || buffer.size() - at < 40) return Fail(err("E_PE_RANGE", "u32 write"));
    // Clearing the whole header first pads a short name with zeros and leaves the relocation and
    // line-number fields at zero. A name of exactly 8 bytes has no terminating zero.
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(at), 40, std::uint8_t{0});
    std::copy(name.begin(), name.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    PE_TRY(p32(buffer, at + 8, virtual_size));
    PE_TRY(p32(buffer, at + 12, rva));
    PE_TRY(p32(buffer, at + 16, file_size));
    PE_TRY(p32(buffer, at + 20, file_offset));
    PE_TRY(p32(buffer, at + 36, characteristics));
    return {};
}

std::expected<PeLayout, std::string> layout_for(const linker64::LinkedSections& sections) {
    return layout_for_lengths(sections.text.size(), sections.rodata.size(), sections.data.size());
}

// Places each section on the first page after the previous one, but never below its address in
// kProvisionalLayout. Small programs therefore keep the provisional plan; for example, text of
// 0xE001 bytes ends at 0x10001 and moves rodata from 0x10000 to 0x11000.
std::expected<PeLayout, std::string> layout_for_lengths(std::uint64_t text, std::uint64_t rodata,
                                                        std::uint64_t data) {
    // Each sum stays at or below the last page an RVA can start, so every round-up fits in u32.
    constexpr std::uint64_t kSumLimit = 0xFFFFF001;
    // The largest accepted text, 0xFFFFD000 bytes, ends at 0xFFFFF000, which is already
    // page-aligned, so the rounded RVA still fits in 32 bits.
    if (text >= 0xFFFFD001) return Fail(err("E_PE_RANGE", "u32 overflow"));
    PeLayout layout;
    layout.text_rva = 0x2000;
    auto rodata_rva = align(text + 0x2000, 4096);
    if (!rodata_rva) return Fail(rodata_rva.error());
    layout.rodata_rva = static_cast<std::uint32_t>(std::max<std::uint64_t>(0x10000, *rodata_rva));
    // Written as a subtraction so that a huge length cannot wrap the sum. The RVA is at most
    // 0xFFFFF000 here, so the right side does not go below zero, and RVA + length stays at or
    // below 0xFFFFF000.
    if (rodata > kSumLimit - layout.rodata_rva - 1) return Fail(err("E_PE_RANGE", "u32 overflow"));
    auto data_rva = align(layout.rodata_rva + rodata, 4096);
    if (!data_rva) return Fail(data_rva.error());
    layout.data_rva = static_cast<std::uint32_t>(std::max<std::uint64_t>(0x20000, *data_rva));
    if (data > kSumLimit - layout.data_rva - 1) return Fail(err("E_PE_RANGE", "u32 overflow"));
    auto bss_rva = align(layout.data_rva + data, 4096);
    if (!bss_rva) return Fail(bss_rva.error());
    layout.bss_rva = static_cast<std::uint32_t>(std::max<std::uint64_t>(0x30000, *bss_rva));
    return layout;
}

std::expected<Imports, std::string> imports(std::uint32_t rva) {
    // With this bound the 32-bit sums of `rva` and the offsets inside the block cannot wrap.
    if (rva > kU32Max - kImportBlockSize) return Fail(err("E_PE_RANGE", "u32 overflow"));
    Imports block;
    block.rva = rva;
    block.iat_rva = rva + kIatOffset;
    block.bytes.assign(kImportBlockSize, 0);
    const std::span<std::uint8_t> out(block.bytes);
    // The one descriptor, then the zero descriptor that ends the list.
    PE_TRY(p32(out, 0, rva + kLookupOffset));
    PE_TRY(p32(out, 12, rva + kLibraryNameOffset));
    PE_TRY(p32(out, 16, rva + kIatOffset));
    // Hint/name entries: hint 0, the name, its zero byte, padded to an even length. The lookup
    // table and the address table both list their RVAs; the loader overwrites the second.
    std::uint32_t entry = kHintNameOffset;
    for (std::size_t i = 0; i < kFunctions.size(); ++i) {
        // Both tables start out with the same 64-bit entry. Its top bit is clear because the RVA
        // fits in 32 bits, which marks an import by name rather than by ordinal.
        PE_TRY(p64(out, kLookupOffset + 8 * i, rva + entry));
        PE_TRY(p64(out, kIatOffset + 8 * i, rva + entry));
        std::copy(kFunctions[i].begin(), kFunctions[i].end(), block.bytes.begin() + entry + 2);
        // Two hint bytes, the name and its zero byte, rounded up to even: ExitProcess takes 14
        // bytes, GetStdHandle 15 rounded to 16. The bytes skipped are already zero from the assign
        // above.
        const auto length = static_cast<std::uint32_t>(2 + kFunctions[i].size() + 1);
        entry += length + (length & 1);
        block.symbols.emplace(quarn_support::concat("__imp_", kFunctions[i]), kIatOffset + 8 * i);
    }
    // Catches a change to the function list that was not carried over to the fixed offsets; the
    // eight current names take 124 bytes, and 184 + 124 = 308.
    if (entry != kLibraryNameOffset) throw std::logic_error("PE32+ import block: hint/name table misplaced");
    std::copy(kLibrary.begin(), kLibrary.end(), block.bytes.begin() + kLibraryNameOffset);
    return block;
}

// Wraps the block as read-only data with one global symbol per address-table slot. The RVAs inside
// are already final and the object carries no relocations for them, so the link must place it at
// exactly `rva`; write_console_image_at compares the bytes again to enforce this.
std::expected<linker64::LinkInput, std::string> import_object_at(std::uint32_t rva) {
    auto block = imports(rva);
    if (!block) return Fail(block.error());
    namespace object64 = quarn_native::object64;
    object64::ObjectImage image;
    image.target = windows_target();
    // The alignment of 8 suits the 64-bit slots, since the address table starts at 112, a multiple
    // of 8.
    image.sections[object64::Section::Rodata] = object64::SectionData{object64::FileBytes{block->bytes}, 8};
    for (const auto& [name, offset] : block->symbols) {
        image.symbols.push_back(object64::Symbol{.name = name,
                                                 .definition = object64::SymbolDefinition{object64::Section::Rodata,
                                                                                          offset},
                                                 .size = 8,
                                                 .binding = object64::SymbolBinding::Global,
                                                 .kind = object64::SymbolKind::Object});
    }
    auto written = coff64::write_object(image);
    if (!written) return Fail(written.error());
    return linker64::LinkInput{std::string(kImportObjectName), std::move(written->bytes)};
}

std::expected<std::array<std::uint8_t, kStubSize>, std::string> entry_stub(std::uint64_t entry,
                                                                           std::uint64_t exit_slot) {
    // The displacement counts from the end of the instruction: the first call ends at stub offset
    // 9, the second at 17 (0x11). An entry at 0x140002000 gives 0x2000 - 0x1009 = 0xFF7.
    auto call = rel32(entry, kStubAddress + 0x09);
    if (!call) return Fail(call.error());
    auto exit = rel32(exit_slot, kStubAddress + 0x11);
    if (!exit) return Fail(exit.error());
    // The 0x28 bytes are the 32-byte shadow space of the Windows x64 convention plus 8 that
    // realign the stack to 16 after the pushed return address. The entry's result in EAX becomes
    // the first argument of ExitProcess; int3 traps should that call ever return.
    std::array<std::uint8_t, kStubSize> stub = {
        0x48, 0x83, 0xEC, 0x28,        // sub rsp, 0x28
        0xE8, 0,    0,    0,    0,     // call entry
        0x89, 0xC1,                    // mov ecx, eax
        0xFF, 0x15, 0,    0,    0, 0,  // call [rip + ExitProcess slot]
        0xCC,                          // int3
    };
    PE_TRY(p32(stub, 0x05, *call));
    PE_TRY(p32(stub, 0x0D, *exit));
    return stub;
}

// Checks the linked sections against the layout, pads them to their windows, computes every size
// and only then allocates and fills the file. The layout must be the one the sections were linked
// at, since nothing is relocated here.
std::expected<PeImage, std::string> write_console_image_at(const linker64::LinkedSections& sections,
                                                           const PeLayout& layout) {
    // Widened to 64 bits so that the sums and differences below cannot wrap at 32 bits.
    const std::uint64_t x = layout.text_rva;
    const std::uint64_t q = layout.rodata_rva;
    const std::uint64_t p = layout.data_rva;
    const std::uint64_t o = layout.bss_rva;

    // 1. The target, and a layout with room for the stub, the entry inside the linked text and
    // the sections in order.
    if (sections.target != windows_target() || x < kStubRva + kStubSize || sections.entry < kImageBase + x ||
        sections.entry >= kImageBase + q || !(q < p && p <= o)) {
        return Fail(target_error(sections, layout));
    }

    // 2. The linked rodata begins with the import block for Q.
    auto block = imports(layout.rodata_rva);
    if (!block) return Fail(block.error());
    if (sections.rodata.size() < block->bytes.size() ||
        !std::equal(block->bytes.begin(), block->bytes.end(), sections.rodata.begin())) {
        return Fail(err("E_PE_IMPORT", "linked image is missing canonical import object"));
    }

    // 3. .text: the stub and 0xCC up to X, the linked text, 0xCC up to Q.
    const std::uint64_t text_window = q - kStubRva;
    // The room left for linked text is Q - X, the window less the part before X that holds the
    // stub and its padding.
    if (sections.text.size() > text_window - (x - kStubRva)) {
        return Fail(err("E_PE_LAYOUT", "linked text exceeds fixed PE text window"));
    }
    auto stub = entry_stub(sections.entry, kImageBase + q + kIatOffset);
    if (!stub) return Fail(stub.error());
    Bytes text(text_window, 0xCC);
    std::copy(stub->begin(), stub->end(), text.begin());
    std::copy(sections.text.begin(), sections.text.end(), text.begin() + static_cast<std::ptrdiff_t>(x - kStubRva));

    // 4. .rdata, padded to the data section when there is one. The data must also end before
    // the BSS, which the link placed at O.
    const bool has_data = !sections.data.empty() || sections.bss_size != 0;
    Bytes rdata = sections.rodata;
    if (has_data) {
        if (rdata.size() > p - q) return Fail(err("E_PE_LAYOUT", "linked rodata exceeds fixed PE window"));
        if (sections.data.size() > o - p) return Fail(err("E_PE_LAYOUT", "linked data exceeds fixed PE window"));
        // Filling .rdata up to P leaves no hole in the address space between it and .data, as the
        // loader expects adjacent sections. Without a .data section no padding is needed.
        rdata.resize(p - q, 0);
    }

    // 5. File sizes and the end of the image.
    auto text_file = align(text.size(), 512);
    auto rdata_file = align(rdata.size(), 512);
    // With BSS but no data this is 0: the section then takes no file space and exists in memory
    // only.
    auto data_file = align(has_data ? sections.data.size() : 0, 512);
    if (!text_file || !rdata_file || !data_file) return Fail(err("E_PE_RANGE", "alignment overflow"));
    std::uint64_t image_end = 0;
    std::uint64_t data_virtual = sections.data.size();
    if (has_data) {
        // Bounding the BSS first keeps the 64-bit sums below from wrapping to a small value that
        // would pass the later u32 checks.
        if (sections.bss_size > kU32Max) return Fail(err("E_PE_RANGE", "u32 overflow"));
        image_end = o + sections.bss_size;
        // The virtual size spans from P across the gap up to O and then the BSS. With P = 0x20000,
        // O = 0x30000 and 0x100 bytes of BSS it is 0x10100, and the image end 0x30100 rounds up to
        // 0x31000.
        if (sections.bss_size != 0) data_virtual = o - p + sections.bss_size;
    } else {
        image_end = q + rdata.size();
    }
    auto image_size = align(image_end, 4096);
    if (!image_size) return Fail(image_size.error());
    PE_TRY(u32v(*image_size));
    PE_TRY(u32v(data_virtual));
    // File offsets are packed by 512-byte units and differ from the RVAs. In the provisional
    // layout .text fills 0xF000 bytes, so .rdata starts at 0x200 + 0xF000 = 0xF200 in the file.
    const std::uint64_t rdata_offset = kHeaderSize + *text_file;
    const std::uint64_t data_offset = rdata_offset + *rdata_file;
    const std::uint64_t file_size = data_offset + *data_file;
    PE_TRY(u32v(file_size));
    PE_TRY(u32v(*rdata_file + *data_file));

    // 6. Headers, then the sections at their file offsets.
    Bytes file(file_size, 0);
    const std::span<std::uint8_t> out(file);
    out[0] = 'M';
    out[1] = 'Z';
    PE_TRY(p16(out, 0x02, 0x90));
    PE_TRY(p16(out, 0x04, 3));
    PE_TRY(p16(out, 0x08, 4));
    PE_TRY(p16(out, 0x0A, 0));
    PE_TRY(p16(out, 0x0C, 0xFFFF));
    PE_TRY(p16(out, 0x10, 0xB8));
    PE_TRY(p16(out, 0x18, 0x40));
    PE_TRY(p32(out, 0x3C, kPeOffset));
    out[0x80] = 'P';
    out[0x81] = 'E';
    PE_TRY(p16(out, 0x84, 0x8664));
    // The count must match the section headers written below, where .data appears only under the
    // same condition.
    PE_TRY(p16(out, 0x86, has_data ? 3 : 2));
    PE_TRY(p16(out, 0x94, 0xF0));
    // Marks the image as executable, large-address aware and stripped of relocations, so it has to
    // load at kImageBase; the displacements and addresses fixed by the link depend on that.
    PE_TRY(p16(out, 0x96, 0x23));
    PE_TRY(p16(out, 0x98, 0x20B));
    out[0x9A] = 1;
    PE_TRY(p32(out, 0x9C, *text_file));
    PE_TRY(p32(out, 0xA0, *rdata_file + *data_file));
    // The entry point is the stub, not the linked entry, so that a returning program still reaches
    // ExitProcess.
    PE_TRY(p32(out, 0xA8, kStubRva));
    PE_TRY(p32(out, 0xAC, kStubRva));
    PE_TRY(p64(out, 0xB0, kImageBase));
    PE_TRY(p32(out, 0xB8, 0x1000));
    PE_TRY(p32(out, 0xBC, 0x200));
    PE_TRY(p16(out, 0xC0, 6));
    PE_TRY(p16(out, 0xC8, 6));
    PE_TRY(p32(out, 0xD0, *image_size));
    PE_TRY(p32(out, 0xD4, kHeaderSize));
    PE_TRY(p16(out, 0xDC, 3));
    PE_TRY(p16(out, 0xDE, 0x100));
    PE_TRY(p64(out, 0xE0, 0x100000));
    PE_TRY(p64(out, 0xE8, 0x1000));
    PE_TRY(p64(out, 0xF0, 0x100000));
    PE_TRY(p64(out, 0xF8, 0x1000));
    PE_TRY(p32(out, 0x104, 16));
    // Of the 16 data directories only two are filled: the import directory, whose 40 bytes are the
    // descriptor and its zero terminator, and the address table with its eight slots and
    // terminator.
    PE_TRY(p32(out, 0x110, q));
    PE_TRY(p32(out, 0x114, kLookupOffset));
    PE_TRY(p32(out, 0x168, q + kIatOffset));
    PE_TRY(p32(out, 0x16C, kTableSize));
    PE_TRY(section(out, kSectionHeaders, ".text", text.size(), kStubRva, *text_file, kHeaderSize, 0x60000020));
    PE_TRY(section(out, kSectionHeaders + 40, ".rdata", rdata.size(), q, *rdata_file, rdata_offset, 0x40000040));
    if (has_data) {
        PE_TRY(section(out, kSectionHeaders + 80, ".data", data_virtual, p, *data_file, data_offset, 0xC0000040));
    }
    std::copy(text.begin(), text.end(), file.begin() + kHeaderSize);
    std::copy(rdata.begin(), rdata.end(), file.begin() + static_cast<std::ptrdiff_t>(rdata_offset));
    if (has_data) {
        std::copy(sections.data.begin(), sections.data.end(), file.begin() + static_cast<std::ptrdiff_t>(data_offset));
    }
    return PeImage{std::move(file), kStubAddress, 1};
}

// Reads only the identifying header fields and does not look at sections or sizes. A wrong value
// gives E_PE_HEADER, while an image cut off before a field read through g16 or g32 gives
// E_PE_RANGE.
std::expected<void, std::string> inspect(std::span<const std::uint8_t> bytes) {
    const auto header = [] { return Fail(err("E_PE_HEADER", "invalid PE32+ AMD64 image")); };
    if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return header();
    auto pe_offset = g32(bytes, 0x3C);
    if (!pe_offset) return Fail(pe_offset.error());
    // Only the fixed header position used by the writer is accepted, which is why the later reads
    // can use constant offsets; a PE file with its header elsewhere is rejected.
    if (*pe_offset != kPeOffset) return header();
    if (bytes.size() < 0x84 || bytes[0x80] != 'P' || bytes[0x81] != 'E' || bytes[0x82] != 0 || bytes[0x83] != 0) {
        return header();
    }
    auto machine = g16(bytes, 0x84);
    if (!machine) return Fail(machine.error());
    if (*machine != 0x8664) return header();
    auto magic = g16(bytes, 0x98);
    if (!magic) return Fail(magic.error());
    if (*magic != 0x20B) return header();
    return {};
}

}  // namespace quarn_native::pe64
