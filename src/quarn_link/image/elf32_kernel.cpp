/*
 * Writes a merged kernel image as a 32-bit ELF executable with a Multiboot header, one loadable
 * segment and a symbol table. write_linked_executable drives the work: it checks the image, places
 * the sections in memory, builds the symbol and string tables, places those behind the segment in
 * the file, and checks the resulting layout before any file bytes are allocated. It then fills a
 * zeroed buffer and reads key fields back from it. The little-endian writers and readers check
 * bounds and report errors as values, so a failed step ends the whole write. Section order is
 * shared by several tables here, which must change together.
 */
#include "quarn_link/image/elf32_kernel.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <tuple>

#include "quarn_link/image/elf32_internal.hpp"
#include "support/text.hpp"

namespace quarn_native::elf32 {
namespace {

using diagnostics::DiagnosticCategory;
using object::ObjectSection;
using object::SymbolBinding;
using object::SymbolKind;
using quarn_support::quoted_text;

constexpr std::uint32_t kElfHeaderBytes = 52;
constexpr std::uint32_t kSectionHeaderBytes = 40;
// Counts the empty header at index 0 as well as the eight named sections.
constexpr std::uint32_t kSectionCount = 9;
constexpr std::uint32_t kSectionTableBytes = kSectionHeaderBytes * kSectionCount;  // 360
// Together with the null entry this caps the symbol table at 0x100000 entries of 16 bytes, which
// is 16 MiB.
constexpr std::uint32_t kMaxSymbols = 0xFFFFF;
// Limits the string table before a name's closing zero byte is added, so the finished table can
// reach 0x1000000 bytes at most.
constexpr std::uint32_t kMaxStringTable = 0xFFFFFF;

std::string hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

// The lower bound matters: zero would pass the power-of-two test, since 0 & (0 - 1) is 0.
bool valid_alignment(std::uint32_t alignment) {
    return alignment >= 1 && alignment <= 4096 && (alignment & (alignment - 1)) == 0;
}

// Serves both as the first sort key, which puts locals ahead of globals, and as the ELF binding
// number in a symbol's info byte.
int binding_rank(SymbolBinding binding) { return binding == SymbolBinding::Local ? 0 : 1; }

// These are positions in the header array of write_linked_executable. Text is 2 because the empty
// header and .multiboot come first; reordering that array without changing this would attach
// symbols to the wrong sections.
std::uint16_t section_index(ObjectSection section) {
    switch (section) {
        case ObjectSection::Text: return 2;
        case ObjectSection::Rodata: return 3;
        case ObjectSection::Data: return 4;
        case ObjectSection::Bss: return 5;
    }
    return 2;
}

// ELF symbol type numbers, stored in the low four bits of the info byte.
std::uint8_t symbol_type(SymbolKind kind) {
    switch (kind) {
        case SymbolKind::Function: return 2;
        case SymbolKind::Object: return 1;
        case SymbolKind::Section: return 3;
    }
    return 0;
}

// Fills the one 32-byte program header right behind the ELF header: type 1 (loadable), file
// offset, virtual and physical address, file size, memory size, flags and alignment. Flags 7 grant
// read, write and execute together, since code, data and .bss share this segment. Memory beyond
// the file size is where .bss lives.
std::expected<void, Diagnostic> write_program_header(std::span<std::uint8_t> file, std::uint32_t file_size,
                                                     std::uint32_t memory_size) {
    const std::uint32_t words[] = {1, kKernelLoadOffset, kKernelLoadAddress, kKernelLoadAddress,
                                   file_size, memory_size, 7, 4096};
    for (std::size_t i = 0; i < std::size(words); ++i) ELF32_TRY(write_u32(file, kElfHeaderBytes + 4 * i, words[i]));
    return {};
}

std::expected<void, Diagnostic> write_section_header(std::span<std::uint8_t> file, std::size_t at,
                                                     const SectionHeader& header) {
    // The ten words must keep the order of an ELF section header. The name itself is not written,
    // only its offset into the section-name table.
    const std::uint32_t words[] = {header.name_offset, header.type, header.flags, header.address, header.offset,
                                   header.size,        header.link, header.info,  header.alignment, header.entry_size};
    for (std::size_t i = 0; i < std::size(words); ++i) ELF32_TRY(write_u32(file, at + 4 * i, words[i]));
    return {};
}

// The casts lose nothing only after the sizes have been checked against 32 bits, which the caller
// does before its symbol loop.
std::uint32_t section_size_of(const MergedImage& image, ObjectSection section) {
    switch (section) {
        case ObjectSection::Text: return static_cast<std::uint32_t>(image.text.size());
        case ObjectSection::Rodata: return static_cast<std::uint32_t>(image.rodata.size());
        case ObjectSection::Data: return static_cast<std::uint32_t>(image.data.size());
        case ObjectSection::Bss: return image.bss_size;
    }
    return 0;
}

}  // namespace

// Checks what the writers rely on without changing the image. Stack rules apply only to kernel
// images; the other rules hold for both kinds.
std::expected<void, Diagnostic> validate_linked_image_contract(const MergedImage& image, bool kernel) {
    if (image.text.empty()) return std::unexpected(elf_error("linked executable has an empty .text section"));
    if (image.entry_offset >= image.text.size()) {
        return std::unexpected(
            Diagnostic::make(DiagnosticCategory::InvalidEntryPoint, "linked entry offset is outside .text"));
    }
    const std::pair<std::string_view, std::uint32_t> alignments[] = {{".text", image.text_align},
                                                                     {".rodata", image.rodata_align},
                                                                     {".data", image.data_align},
                                                                     {".bss", image.bss_align}};
    for (const auto& [name, alignment] : alignments) {
        if (!valid_alignment(alignment)) {
            return std::unexpected(elf_error(quarn_support::concat("invalid linked ", name, " alignment ", alignment)));
        }
    }
    // Top below bottom is tested first, because the unsigned subtraction would wrap otherwise. The
    // top is one past the stack's last byte, so it may equal the .bss size.
    if (kernel && (image.stack_top < image.stack_bottom || image.stack_top - image.stack_bottom != kStackBytes ||
                   image.stack_top % 16 != 0 || image.stack_top > image.bss_size)) {
        return std::unexpected(elf_error("linked bootstrap stack offsets are inconsistent"));
    }
    ELF32_TRY(usize_u32(image.text.size(), "linked text size"));
    ELF32_TRY(usize_u32(image.rodata.size(), "linked rodata size"));
    ELF32_TRY(usize_u32(image.data.size(), "linked data size"));
    // Holds views into the image's own symbol names, which stay valid because the image is not
    // modified during the check.
    std::set<std::string_view> globals;
    for (const ExecutableSymbol& symbol : image.symbols) {
        // A zero byte inside a name would cut it short in the string table. Only section symbols
        // may be unnamed.
        if (symbol.name.find('\0') != std::string::npos || (symbol.name.empty() && symbol.kind != SymbolKind::Section)) {
            return std::unexpected(elf_error("linked symbol has an invalid name"));
        }
        if (symbol.kind == SymbolKind::Section &&
            (symbol.binding == SymbolBinding::Global || symbol.value != 0 || symbol.size != 0)) {
            return std::unexpected(elf_error("linked section symbols must be local at offset zero"));
        }
        // The sum is taken in 64 bits so that a large value plus size cannot wrap back into range.
        // An end equal to the section size passes, which zero-size end markers need.
        const std::uint64_t end = std::uint64_t{symbol.value} + symbol.size;
        if (end > 0xFFFFFFFFull || end > section_size_of(image, symbol.section)) {
            return std::unexpected(elf_error("linked symbol '" + quoted_text(symbol.name) + "' exceeds " +
                                             std::string(object::section_name(symbol.section)) + " bounds"));
        }
        if (symbol.kind == SymbolKind::Function && symbol.section != ObjectSection::Text) {
            return std::unexpected(elf_error("linked function '" + quoted_text(symbol.name) + "' is outside .text"));
        }
        // Locals may share a name; the set is consulted only for globals.
        if (symbol.binding == SymbolBinding::Global && !globals.insert(symbol.name).second) {
            return std::unexpected(elf_error("duplicate linked global symbol '" + quoted_text(symbol.name) + "'"));
        }
    }
    return {};
}

// Testing the offset before subtracting keeps the unsigned difference from wrapping. The same
// pattern guards the other byte writers and readers.
std::expected<void, Diagnostic> write_u16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return std::unexpected(elf_error("ELF byte write is out of bounds"));
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    return {};
}

std::expected<void, Diagnostic> write_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::unexpected(elf_error("ELF byte write is out of bounds"));
    // Lowest byte first, whatever the host's byte order: 0x00100000 is stored as 00 00 10 00.
    for (std::size_t b = 0; b < 4; ++b) bytes[offset + b] = static_cast<std::uint8_t>(value >> (8 * b));
    return {};
}

std::expected<void, Diagnostic> copy_bytes(std::span<std::uint8_t> bytes, std::size_t offset,
                                           std::span<const std::uint8_t> source) {
    // An empty source at an offset equal to the buffer size is accepted. An image without .data
    // needs that, as its data offset is then the very end of the load image.
    if (offset > bytes.size() || bytes.size() - offset < source.size()) {
        return std::unexpected(elf_error("ELF byte write is out of bounds"));
    }
    std::copy(source.begin(), source.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

// Writes the fixed 52-byte header field by field. The last nine identification bytes are not
// written, so the buffer must arrive zeroed. A buffer that is too short fails partway, with the
// earlier fields already stored.
std::expected<void, Diagnostic> write_elf32_header(std::span<std::uint8_t> file, const Elf32HeaderFields& fields) {
    constexpr std::uint32_t kHeaderBytes = 52;
    // The three ones after the magic mean 32-bit class, little-endian data and ELF version 1.
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    ELF32_TRY(copy_bytes(file, 0, ident));
    ELF32_TRY(write_u16(file, 16, 2));   // executable
    ELF32_TRY(write_u16(file, 18, 3));   // i386
    ELF32_TRY(write_u32(file, 20, 1));
    ELF32_TRY(write_u32(file, 24, fields.entry));
    // The program headers start directly behind this header, so their file offset equals its size.
    ELF32_TRY(write_u32(file, 28, kHeaderBytes));
    ELF32_TRY(write_u32(file, 32, fields.section_header_offset));
    ELF32_TRY(write_u32(file, 36, 0));
    ELF32_TRY(write_u16(file, 40, kHeaderBytes));
    // Size of one program header, matching the eight words of write_program_header.
    ELF32_TRY(write_u16(file, 42, 32));
    ELF32_TRY(write_u16(file, 44, fields.program_header_count));
    ELF32_TRY(write_u16(file, 46, fields.section_header_size));
    ELF32_TRY(write_u16(file, 48, fields.section_count));
    ELF32_TRY(write_u16(file, 50, fields.section_name_index));
    return {};
}

// The bound is tested before the allocation, so an oversized length becomes a diagnostic rather
// than a huge request for memory. Callers rely on the zeros for padding between sections and for
// header bytes they do not set.
std::expected<std::vector<std::uint8_t>, Diagnostic> bounded_zeros(std::size_t length, std::string_view name) {
    if (length > kMaxElfBytes) {
        return std::unexpected(elf_error(quarn_support::concat(name, " length ", length, " exceeds bound ", kMaxElfBytes)));
    }
    return std::vector<std::uint8_t>(length, 0);
}

// Rounds up to a power of two; aligned values stay as they are. For 12 and 16, 12 + 15 is 27 and
// masking gives 16.
std::expected<std::uint32_t, Diagnostic> align_up(std::uint32_t value, std::uint32_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return std::unexpected(elf_error("invalid ELF alignment"));
    // The mask has to be 64 bits wide. A 32-bit mask would clear the carry, and rounding
    // 0xFFFFFFF5 up to 16 would give 0 instead of an overflow error.
    const std::uint64_t rounded = (std::uint64_t{value} + alignment - 1) & ~std::uint64_t{alignment - 1};
    if (rounded > 0xFFFFFFFFull) return std::unexpected(elf_error("ELF alignment overflow"));
    return static_cast<std::uint32_t>(rounded);
}

std::expected<std::uint32_t, Diagnostic> usize_u32(std::size_t value, std::string_view name) {
    if (value > 0xFFFFFFFFull) return std::unexpected(elf_error(std::string(name) + " exceeds u32"));
    return static_cast<std::uint32_t>(value);
}

std::expected<std::uint32_t, Diagnostic> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::unexpected(elf_error("ELF u32 read is out of bounds"));
    std::uint32_t value = 0;
    // Each byte is widened before shifting, since moving a promoted signed int by 24 could reach
    // the sign bit.
    for (std::size_t b = 0; b < 4; ++b) value |= std::uint32_t{bytes[offset + b]} << (8 * b);
    return value;
}

std::expected<std::uint16_t, Diagnostic> read_u16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return std::unexpected(elf_error("ELF u16 read is out of bounds"));
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Builds both tables in the order given, so the caller must already have put locals first. Entry 0
// stays all zero, as ELF requires, and the string table starts with a zero byte for the empty
// name. Names "a" and "bc" get offsets 1 and 3, for 6 string bytes and 48 table bytes. Equal names
// are stored again rather than shared.
std::expected<SymbolTables, Diagnostic> build_symbol_tables(std::span<const SymbolSpec> symbols) {
    const std::uint64_t table_bytes = 16 * (std::uint64_t{symbols.size()} + 1);
    // The count is limited before anything is allocated; the byte size above is computed early
    // only so the message can show it.
    if (symbols.size() > kMaxSymbols) {
        return std::unexpected(
            elf_error(quarn_support::concat("symbol table length ", table_bytes, " exceeds bound ", kMaxElfBytes)));
    }
    SymbolTables tables;
    tables.symtab.assign(static_cast<std::size_t>(table_bytes), 0);
    tables.strtab.push_back(0);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const SymbolSpec& symbol = symbols[i];
        // The offset is taken before the name is appended, so it points at the name's first byte.
        ELF32_ASSIGN(name_offset, usize_u32(tables.strtab.size(), "symbol name offset"));
        // The name's length is tested alone first, so the subtraction in the second test cannot
        // wrap.
        if (symbol.name.size() > kMaxStringTable || tables.strtab.size() > kMaxStringTable - symbol.name.size()) {
            return std::unexpected(elf_error("symbol string table exceeds bound"));
        }
        tables.strtab.insert(tables.strtab.end(), symbol.name.begin(), symbol.name.end());
        tables.strtab.push_back(0);
        const std::size_t at = 16 * (i + 1);
        ELF32_TRY(write_u32(tables.symtab, at, name_offset));
        ELF32_TRY(write_u32(tables.symtab, at + 4, symbol.value));
        ELF32_TRY(write_u32(tables.symtab, at + 8, symbol.size));
        // The info byte comes ready-made from the caller, and the zero after it selects default
        // visibility.
        tables.symtab[at + 12] = symbol.info;
        tables.symtab[at + 13] = 0;
        ELF32_TRY(write_u16(tables.symtab, at + 14, symbol.shndx));
    }
    return tables;
}

std::vector<std::uint8_t> build_section_name_table() {
    std::vector<std::uint8_t> table;
    for (std::string_view name :
         {"", ".multiboot", ".text", ".rodata", ".data", ".bss", ".symtab", ".strtab", ".shstrtab"}) {
        table.insert(table.end(), name.begin(), name.end());
        table.push_back(0);
    }
    return table;
}

// Checks the planned layout and headers against each other before the file is built. A wrong
// header count is a programming error and throws; bad values are returned as diagnostics.
std::expected<void, Diagnostic> validate_layout(const ElfLayout& layout, std::span<const SectionHeader> headers) {
    if (headers.size() != kSectionCount) throw std::logic_error("kernel image needs nine section headers");
    if (layout.multiboot_offset != kKernelLoadOffset) {
        return std::unexpected(elf_error("Multiboot header is not aligned within the first 8 KiB"));
    }
    ELF32_ASSIGN(text_end, checked_add(layout.text_address, layout.text_size, "text address end"));
    // The end is exclusive, so an entry equal to it is rejected, as is any entry when .text is
    // empty.
    if (layout.entry < layout.text_address || layout.entry >= text_end) {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidEntryPoint, "ELF entry is outside .text"));
    }
    if (layout.file_image_size > layout.memory_image_size) return std::unexpected(elf_error("PT_LOAD filesz exceeds memsz"));
    if (layout.stack_top < layout.stack_bottom || layout.stack_top - layout.stack_bottom != kStackBytes) {
        return std::unexpected(elf_error("bootstrap stack layout is inconsistent"));
    }
    if (layout.stack_top % 16 != 0) return std::unexpected(elf_error("bootstrap stack top is not 16-byte aligned"));

    std::vector<FileRange> ranges;
    // Index 0 is the empty header and index 5 is .bss, which has no bytes in the file, so neither
    // can collide with other file contents.
    for (std::size_t index : {1, 2, 3, 4, 6, 7, 8}) {
        const SectionHeader& header = headers[index];
        if (header.size == 0) continue;
        ELF32_ASSIGN(end, checked_add(header.offset, header.size, "section file range"));
        if (end > layout.file_size) {
            return std::unexpected(elf_error("section " + std::string(header.name) + " exceeds ELF bounds"));
        }
        ranges.push_back(FileRange{std::string(header.name), header.offset, end});
    }
    ELF32_ASSIGN(table_end, checked_add(layout.section_header_offset, kSectionTableBytes, "section table end"));
    ranges.push_back(FileRange{"section headers", layout.section_header_offset, table_end});
    std::stable_sort(ranges.begin(), ranges.end(), [](const FileRange& a, const FileRange& b) { return a.start < b.start; });
    // Once sorted by start, comparing neighbours is enough: if each range ends no later than the
    // next one starts, no two ranges further apart can overlap either.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) {
            return std::unexpected(elf_error("ELF file ranges " + ranges[i - 1].name + " and " + ranges[i].name + " overlap"));
        }
    }

    ELF32_ASSIGN(segment_end, checked_add(layout.load_offset, layout.file_image_size, "segment file end"));
    // These sections need their bytes inside the segment, or a loader would not bring them into
    // memory. Empty ones are tested too; an empty .data placed exactly at the segment's file end
    // passes.
    for (std::size_t index : {1, 2, 3, 4}) {
        const SectionHeader& header = headers[index];
        ELF32_ASSIGN(end, checked_add(header.offset, header.size, "allocated section end"));
        if (header.offset < layout.load_offset || end > segment_end) {
            return std::unexpected(elf_error("file-backed allocated section is outside PT_LOAD"));
        }
    }
    ELF32_ASSIGN(memory_end, checked_add(layout.load_address, layout.memory_image_size, "segment memory end"));
    ELF32_ASSIGN(bss_end, checked_add(layout.bss_address, layout.bss_size, "bss end"));
    // .bss is compared by address because only the segment's memory size covers it, not its file
    // size.
    if (layout.bss_address < layout.load_address || bss_end > memory_end) {
        return std::unexpected(elf_error(".bss is outside PT_LOAD memory range"));
    }
    return {};
}

// Reads selected fields back from the finished bytes, which catches a later copy overwriting an
// earlier header as well as a wrong layout value. The size test comes before the indexing, so a
// short buffer is not read past its end.
std::expected<void, Diagnostic> validate_final_bytes(std::span<const std::uint8_t> file, const ElfLayout& layout) {
    if (file.size() != layout.file_size || file.size() < 4 || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' ||
        file[3] != 'F') {
        return std::unexpected(elf_error("final ELF header or size is invalid"));
    }
    ELF32_ASSIGN(magic, read_u32(file, kKernelLoadOffset));
    ELF32_ASSIGN(flags, read_u32(file, kKernelLoadOffset + 4));
    ELF32_ASSIGN(checksum, read_u32(file, kKernelLoadOffset + 8));
    if (magic != kMultibootMagic || flags != kMultibootFlags || checksum != kMultibootChecksum) {
        return std::unexpected(elf_error("final Multiboot header is invalid"));
    }
    // Offset 44 holds the program header count, and the word right behind the ELF header is the
    // first segment's type. Both must be 1: a single loadable segment.
    ELF32_ASSIGN(program_headers, read_u16(file, 44));
    ELF32_ASSIGN(first_type, read_u32(file, kElfHeaderBytes));
    if (program_headers != 1 || first_type != 1) {
        return std::unexpected(elf_error("final ELF program-header contract is invalid"));
    }
    return {};
}

std::string quoted_symbol_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // would be taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u{" + hex(byte) + "}";
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Renders the layout as text, with symbols in the order of the pointer list, which the caller
// sorts as in the symbol table. Symbol lines give section and offset, whereas the symbol table
// itself stores addresses.
std::string linked_layout_dump(const ElfLayout& layout, std::span<const SectionHeader> headers,
                               std::span<const ExecutableSymbol* const> symbols) {
    std::string out = "ELF32 little-endian ET_EXEC EM_386 linked\n";
    out += "entry 0x" + object::hex8(layout.entry) + "\n";
    out += "PT_LOAD file=0x" + object::hex8(layout.load_offset) + "+0x" + hex(layout.file_image_size) + " memory=0x" +
           object::hex8(layout.load_address) + "+0x" + hex(layout.memory_image_size) + " flags=rwx\n";
    for (std::size_t index = 1; index < headers.size(); ++index) {
        const SectionHeader& header = headers[index];
        out += "section " + std::string(header.name) + " offset=0x" + object::hex8(header.offset) + " address=0x" +
               object::hex8(header.address) + " size=0x" + hex(header.size) + " type=" + std::to_string(header.type) +
               "\n";
    }
    out += "stack bottom=0x" + object::hex8(layout.stack_bottom) + " top=0x" + object::hex8(layout.stack_top) +
           " size=" + std::to_string(kStackBytes) + "\n";
    for (const ExecutableSymbol* symbol : symbols) {
        out += "symbol " + std::string(object::name(symbol->binding)) + " " + std::string(object::name(symbol->kind)) +
               " " + quoted_symbol_name(symbol->name) + " " + std::string(object::section_name(symbol->section)) +
               "+0x" + object::hex8(symbol->value) + " size=" + std::to_string(symbol->size) + "\n";
    }
    return out;
}

std::expected<ElfArtifact, Diagnostic> write_linked_executable(const MergedImage& image) {
    // This has to run first: it proves the three sizes fit 32 bits, so the casts below are exact,
    // and it limits alignments to powers of two up to 4096.
    ELF32_TRY(validate_linked_image_contract(image, true));
    const std::uint32_t text_size = static_cast<std::uint32_t>(image.text.size());
    const std::uint32_t rodata_size = static_cast<std::uint32_t>(image.rodata.size());
    const std::uint32_t data_size = static_cast<std::uint32_t>(image.data.size());

    // Placement inside the loadable image, which starts with the 12-byte Multiboot header.
    ELF32_ASSIGN(text_at, align_up(12, std::max(16u, image.text_align)));
    ELF32_ASSIGN(text_end, checked_add(text_at, text_size, "linked text end"));
    ELF32_ASSIGN(rodata_at, align_up(text_end, std::max(16u, image.rodata_align)));
    ELF32_ASSIGN(rodata_end, checked_add(rodata_at, rodata_size, "linked rodata end"));
    ELF32_ASSIGN(data_at, align_up(rodata_end, std::max(16u, image.data_align)));
    ELF32_ASSIGN(data_end, checked_add(data_at, data_size, "linked data end"));
    ELF32_ASSIGN(bss_at, align_up(data_end, std::max(16u, image.bss_align)));
    ELF32_ASSIGN(memory_size, checked_add(bss_at, image.bss_size, "linked load memory size"));
    if (memory_size > kMaxLoadImageBytes) {
        return std::unexpected(elf_error(
            quarn_support::concat("ELF load image ", memory_size, " exceeds bound ", kMaxLoadImageBytes)));
    }
    // These limits leave 0x100000 of headroom below 4 GiB for the unchecked addition of the load
    // address. Text needs no such test, because its offset is at most 4096.
    if (rodata_at >= 0xFFF00000u) return std::unexpected(elf_error("linked rodata address overflow"));
    if (data_at >= 0xFFF00000u) return std::unexpected(elf_error("linked data address overflow"));
    const std::uint32_t text_address = kKernelLoadAddress + text_at;
    const std::uint32_t rodata_address = kKernelLoadAddress + rodata_at;
    const std::uint32_t data_address = kKernelLoadAddress + data_at;
    const std::uint32_t bss_address = kKernelLoadAddress + bss_at;
    ELF32_ASSIGN(entry, checked_add(text_address, image.entry_offset, "linked entry address"));
    ELF32_ASSIGN(stack_bottom, checked_add(bss_address, image.stack_bottom, "linked stack bottom"));
    ELF32_ASSIGN(stack_top, checked_add(bss_address, image.stack_top, "linked stack top"));

    // Sized to the end of .data, so .bss takes no file space; gaps between sections stay zero.
    // ELF32_ASSIGN would make a const object, and this buffer still has to be filled.
    auto load_image = bounded_zeros(data_end, "linked PT_LOAD file image");
    if (!load_image) return std::unexpected(load_image.error());
    ELF32_TRY(write_u32(*load_image, 0, kMultibootMagic));
    ELF32_TRY(write_u32(*load_image, 4, kMultibootFlags));
    ELF32_TRY(write_u32(*load_image, 8, kMultibootChecksum));
    ELF32_TRY(copy_bytes(*load_image, text_at, image.text));
    ELF32_TRY(copy_bytes(*load_image, rodata_at, image.rodata));
    ELF32_TRY(copy_bytes(*load_image, data_at, image.data));

    // Symbols: locals first, then by name, kind, section, value and size.
    std::vector<const ExecutableSymbol*> sorted;
    sorted.reserve(image.symbols.size());
    for (const ExecutableSymbol& symbol : image.symbols) sorted.push_back(&symbol);
    // Locals must precede globals in an ELF symbol table. The remaining keys cover the other
    // symbol fields, so the output does not depend on the order in which symbols were collected.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ExecutableSymbol* a, const ExecutableSymbol* b) {
        return std::make_tuple(binding_rank(a->binding), std::string_view(a->name), a->kind, a->section, a->value,
                               a->size) < std::make_tuple(binding_rank(b->binding), std::string_view(b->name), b->kind,
                                                          b->section, b->value, b->size);
    });
    // With no globals the search stops at the end and the count is the whole list.
    const std::size_t local_count = static_cast<std::size_t>(
        std::find_if(sorted.begin(), sorted.end(), [](const auto* s) { return s->binding != SymbolBinding::Local; }) -
        sorted.begin());
    // Indexed by the numeric value of ObjectSection, so the order here must match the enumerators.
    const std::uint32_t section_addresses[] = {text_address, rodata_address, data_address, bss_address};
    std::vector<SymbolSpec> specs;
    specs.reserve(sorted.size());
    for (const ExecutableSymbol* symbol : sorted) {
        ELF32_ASSIGN(value, checked_add(section_addresses[static_cast<std::size_t>(symbol->section)], symbol->value,
                                        "linked symbol address"));
        // The info byte holds the binding in its high four bits and the type in its low four: a
        // global function is 1 * 16 + 2, or 0x12.
        specs.push_back(SymbolSpec{symbol->name, value, symbol->size, section_index(symbol->section),
                                   static_cast<std::uint8_t>(binding_rank(symbol->binding) * 16 + symbol_type(symbol->kind))});
    }
    auto tables = build_symbol_tables(specs);
    if (!tables) return std::unexpected(tables.error());
    const std::vector<std::uint8_t> section_names = build_section_name_table();

    // File offsets after the loadable image.
    if (data_end >= 0xFFFFF000u) return std::unexpected(elf_error("linked load file end overflow"));
    const std::uint32_t image_file_end = kKernelLoadOffset + data_end;
    ELF32_ASSIGN(symtab_size, usize_u32(tables->symtab.size(), "linked symbol table size"));
    ELF32_ASSIGN(strtab_size, usize_u32(tables->strtab.size(), "linked string table size"));
    ELF32_ASSIGN(shstrtab_size, usize_u32(section_names.size(), "linked section-name table size"));
    // The null entry shifts symbols by one, so three locals make index 4 the first global. The
    // .symtab header must carry this number.
    ELF32_ASSIGN(first_global, usize_u32(1 + local_count, "first linked global symbol"));
    // The tables follow the load image in the file, outside the segment, so they are not loaded.
    // The symbol table and the section headers consist of 4-byte fields and are aligned to 4; the
    // string tables need no alignment.
    ELF32_ASSIGN(symtab_offset, align_up(image_file_end, 4));
    ELF32_ASSIGN(strtab_offset, checked_add(symtab_offset, symtab_size, "linked string table offset"));
    ELF32_ASSIGN(shstrtab_offset, checked_add(strtab_offset, strtab_size, "linked section-name table offset"));
    ELF32_ASSIGN(shstrtab_end, checked_add(shstrtab_offset, shstrtab_size, "linked section-header offset"));
    ELF32_ASSIGN(section_header_offset, align_up(shstrtab_end, 4));
    ELF32_ASSIGN(file_size, checked_add(section_header_offset, kSectionTableBytes, "linked ELF file size"));
    if (file_size > kMaxElfBytes) {
        return std::unexpected(elf_error(quarn_support::concat("ELF file size ", file_size, " exceeds bound ", kMaxElfBytes)));
    }

    ElfLayout layout;
    layout.load_address = kKernelLoadAddress;
    layout.load_offset = kKernelLoadOffset;
    layout.file_image_size = data_end;
    layout.memory_image_size = memory_size;
    layout.entry = entry;
    layout.multiboot_offset = kKernelLoadOffset;
    layout.multiboot_address = kKernelLoadAddress;
    layout.text_offset = kKernelLoadOffset + text_at;
    layout.text_address = text_address;
    layout.text_size = text_size;
    layout.rodata_offset = kKernelLoadOffset + rodata_at;
    layout.rodata_address = rodata_address;
    layout.rodata_size = rodata_size;
    layout.data_offset = kKernelLoadOffset + data_at;
    layout.data_address = data_address;
    layout.data_size = data_size;
    // Only a nominal position: .bss stores no bytes, so this offset may fall inside the tables
    // that follow, and the overlap check leaves it out.
    layout.bss_offset = kKernelLoadOffset + bss_at;
    layout.bss_address = bss_address;
    layout.bss_size = image.bss_size;
    layout.stack_bottom = stack_bottom;
    layout.stack_top = stack_top;
    layout.symtab_offset = symtab_offset;
    layout.strtab_offset = strtab_offset;
    layout.shstrtab_offset = shstrtab_offset;
    layout.section_header_offset = section_header_offset;
    layout.file_size = file_size;

    // Type 1 is stored bytes, 8 is memory without file bytes, 2 a symbol table and 3 a string
    // table. Flag 2 means allocated, with 1 added for writable and 4 for executable. The 7 in
    // .symtab is the index of its string table, and its entries are 16 bytes. The second column
    // must match build_section_name_table.
    const SectionHeader headers[kSectionCount] = {
        {"", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {".multiboot", 1, 1, 2, kKernelLoadAddress, kKernelLoadOffset, 12, 0, 0, 4, 0},
        {".text", 12, 1, 6, text_address, layout.text_offset, text_size, 0, 0, image.text_align, 0},
        {".rodata", 18, 1, 2, rodata_address, layout.rodata_offset, rodata_size, 0, 0, image.rodata_align, 0},
        {".data", 26, 1, 3, data_address, layout.data_offset, data_size, 0, 0, image.data_align, 0},
        {".bss", 32, 8, 3, bss_address, layout.bss_offset, image.bss_size, 0, 0, image.bss_align, 0},
        {".symtab", 37, 2, 0, 0, symtab_offset, symtab_size, 7, first_global, 4, 16},
        {".strtab", 45, 3, 0, 0, strtab_offset, strtab_size, 0, 0, 1, 0},
        {".shstrtab", 53, 3, 0, 0, shstrtab_offset, shstrtab_size, 0, 0, 1, 0},
    };
    // A layout that fails here costs no file buffer, and the copies below can rely on ranges that
    // do not overlap.
    ELF32_TRY(validate_layout(layout, headers));

    auto file = bounded_zeros(file_size, "linked ELF file");
    if (!file) return std::unexpected(file.error());
    // Name index 8 points at .shstrtab, the last header in the array above.
    ELF32_TRY(write_elf32_header(*file, Elf32HeaderFields{.entry = entry,
                                                          .section_header_offset = section_header_offset,
                                                          .program_header_count = 1,
                                                          .section_header_size = kSectionHeaderBytes,
                                                          .section_count = kSectionCount,
                                                          .section_name_index = 8}));
    ELF32_TRY(write_program_header(*file, layout.file_image_size, layout.memory_image_size));
    ELF32_TRY(copy_bytes(*file, kKernelLoadOffset, *load_image));
    ELF32_TRY(copy_bytes(*file, symtab_offset, tables->symtab));
    ELF32_TRY(copy_bytes(*file, strtab_offset, tables->strtab));
    ELF32_TRY(copy_bytes(*file, shstrtab_offset, section_names));
    for (std::size_t index = 0; index < kSectionCount; ++index) {
        ELF32_TRY(write_section_header(*file, section_header_offset + kSectionHeaderBytes * index, headers[index]));
    }
    // Must run before the buffer is moved into the artifact, which leaves the local one without
    // its bytes.
    ELF32_TRY(validate_final_bytes(*file, layout));

    ElfArtifact artifact;
    artifact.dump = linked_layout_dump(layout, headers, sorted);
    artifact.bytes = std::move(*file);
    // The segment's file contents are also handed out on their own: they begin at the Multiboot
    // header and leave out .bss.
    artifact.image = std::move(*load_image);
    artifact.text = image.text;
    artifact.layout = layout;
    return artifact;
}

}  // namespace quarn_native::elf32
