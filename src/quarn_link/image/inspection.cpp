/*
 * Turns the raw bytes of an ELF32 i386 file into a line-based text report. The entry function
 * validates the file header, starts one Report and hands it by reference to an executable path or
 * a relocatable-object path, depending on the ELF type. The executable path first splits its
 * sections out of the file and then walks them, or falls back to program headers when no section
 * table is claimed. Lines reach the report through its bounded append, and a failure there or in a
 * range check travels up as an unexpected Diagnostic. Names and byte ranges are views into the
 * caller's file, so that buffer must outlive the call.
 */
#include "quarn_link/image/inspection.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "quarn_object/elf32/reader.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_native::inspection {
namespace {

using diagnostics::DiagnosticCategory;
using quarn_support::escape_controls;

// An accepted file has at least this many bytes, which is what lets later code read header fields
// with the unchecked u16_at and u32_at: the furthest one, at 0x32, ends at byte 51.
constexpr std::size_t kElfHeaderBytes = 52;
constexpr std::size_t kSectionHeaderBytes = 40;
constexpr std::size_t kProgramHeaderBytes = 32;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kSymbolEntryBytes = 16;
constexpr std::uint32_t kRelEntryBytes = 8;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtRel = 9;
constexpr std::uint16_t kTypeRelocatable = 1;
constexpr std::uint16_t kTypeExecutable = 2;
constexpr std::uint16_t kMachine386 = 3;

// The returned std::unexpected converts to std::expected of whatever value type the caller
// returns, so one helper serves functions yielding void, spans, strings and vectors.
std::unexpected<Diagnostic> fail(std::string_view message) {
    return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject, message));
}

// The caller has checked that the bytes exist.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The top byte is widened to unsigned before its shift, so a value of 0x80 or more does not
    // pass through the sign bit of an int. Bytes 78 56 34 12 give 0x12345678.
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The offset is 64-bit so that a caller's table-plus-index sum arrives without wrapping. In a
// 10-byte file offset 6 is accepted, while offset 7 leaves 3 bytes and fails.
std::expected<std::uint32_t, Diagnostic> dword(std::span<const std::uint8_t> file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < 4) return fail("truncated ELF dword");
    return u32_at(file, static_cast<std::size_t>(offset));
}

// [offset, offset + size) lies inside a file of `length` bytes.
bool inside(std::size_t length, std::uint64_t offset, std::uint64_t size) {
    // The subtraction runs after offset <= length has held, so it cannot go below zero, and no sum
    // is formed that could wrap. With length 100 and offset 90, size 10 passes and 11 fails; an
    // empty range at offset 100 passes.
    return offset <= length && size <= length - offset;
}

// Digits are produced from the low end and inserted at the front. The `digits` argument is a
// minimum width, not a limit: 0x1a with 4 gives "001a", and a wider value keeps its extra digits.
void append_hex(std::string& out, std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    while (value != 0 || static_cast<int>(text.size()) < digits) {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    }
    out += text;
}

std::string hex(std::uint64_t value, int digits) {
    std::string out;
    append_hex(out, value, digits);
    return out;
}

// The number in decimal with at least four digits.
std::string index4(std::size_t index) {
    std::string text = std::to_string(index);
    // Index 7 becomes "0007", while 12345 is left at five digits.
    if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
    return text;
}

// Works on the parsed object model instead of raw offsets. The order of output is fixed: symbols,
// then relocations, then disassembly, whichever of them were requested.
std::expected<void, Diagnostic> inspect_object(std::span<const std::uint8_t> file, bool symbols, bool relocations,
                                               bool disasm, Report& report) {
    auto object = object::parse_relocatable(file);
    if (!object) return std::unexpected(std::move(object.error()));
    if (symbols) {
        for (std::size_t i = 0; i < object->symbols.size(); ++i) {
            const auto& symbol = object->symbols[i];
            std::string line = "SYMBOL " + index4(i) + " ";
            line += object::name(symbol.binding);
            line += ' ';
            line += object::name(symbol.kind);
            line += ' ';
            line += escape_controls(symbol.name);
            line += " size=" + std::to_string(symbol.size) + " ";
            // The definition is a variant: a symbol with a Defined alternative prints its section
            // and offset, and any other alternative prints UND.
            if (const auto* defined = std::get_if<object::Defined>(&symbol.definition)) {
                line += object::name(defined->section);
                line += "+0x" + hex(defined->value, 8);
            } else {
                line += "UND";
            }
            line += '\n';
            if (auto appended = report.append(line); !appended) return appended;
        }
    }
    if (relocations) {
        for (const auto& relocation : object->relocations) {
            std::string line = "RELOCATION ";
            line += object::name(relocation.section);
            line += "+0x" + hex(relocation.offset, 8) + " ";
            line += object::name(relocation.kind);
            line += " addend=" + std::to_string(relocation.addend) + " ";
            // A symbol index past the table does not end the report; it prints <invalid> in place
            // of the name.
            line += relocation.symbol < object->symbols.size() ? escape_controls(object->symbols[relocation.symbol].name)
                                                               : std::string("<invalid>");
            line += '\n';
            if (auto appended = report.append(line); !appended) return appended;
        }
    }
    if (disasm) {
        const auto text = object->sections.find(object::ObjectSection::Text);
        if (text == object->sections.end()) return fail("object has no .text");
        // The payload is a variant too, so a .text that exists without file bytes is refused here
        // before the pointer is used.
        const auto* bytes = std::get_if<object::FileBytes>(&text->second.payload);
        if (bytes == nullptr) return fail("object .text is not initialized");
        // The base is 0, so the printed addresses are offsets into .text, matching the
        // section-relative offsets in the relocation lines.
        return disassemble(report, 0, bytes->bytes);
    }
    return {};
}

// An executable without a section table (a user program keeps only its program headers): the
// entry, one line per program header, and a line saying the table is absent. Symbols and
// relocations live in sections, so there are none to list; the disassembly is that of the
// executable segment holding the entry.
std::expected<void, Diagnostic> inspect_program_headers(std::span<const std::uint8_t> file, bool disasm,
                                                        Report& report) {
    const std::uint32_t entry = u32_at(file, 24);
    const std::uint32_t table = u32_at(file, 28);
    const std::uint16_t entry_size = u16_at(file, 42);
    const std::uint16_t count = u16_at(file, 44);
    // The entry size is checked only when there are entries. With a count of 0 the loop below does
    // nothing, and a disassembly request then ends in the missing-segment failure.
    if (count != 0 && entry_size != kProgramHeaderBytes) return fail("invalid ELF program header table");
    // This one check covers each u32_at in the loop, since the furthest field of a 32-byte entry
    // starts at byte 28.
    if (!inside(file.size(), table, std::uint64_t{count} * kProgramHeaderBytes)) {
        return fail("program header table exceeds file");
    }
    if (auto appended = report.append("ENTRY 0x" + hex(entry, 8) + "\n"); !appended) return appended;
    std::optional<std::span<const std::uint8_t>> code;
    std::uint32_t code_address = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = table + std::size_t{i} * kProgramHeaderBytes;
        const std::uint32_t type = u32_at(file, at), offset = u32_at(file, at + 4), address = u32_at(file, at + 8),
                            file_size = u32_at(file, at + 16), memory_size = u32_at(file, at + 20),
                            flags = u32_at(file, at + 24), alignment = u32_at(file, at + 28);
        std::string line = "SEGMENT " + index4(i) + " type=" + std::to_string(type) + " offset=0x" + hex(offset, 8) +
                           " address=0x" + hex(address, 8) + " filesz=0x" + hex(file_size, 8) + " memsz=0x" +
                           hex(memory_size, 8) + " flags=";
        line += (flags & 4) != 0 ? 'r' : '-';
        line += (flags & 2) != 0 ? 'w' : '-';
        line += (flags & 1) != 0 ? 'x' : '-';
        line += " align=" + std::to_string(alignment) + "\n";
        if (auto appended = report.append(line); !appended) return appended;
        // The subtraction is guarded by the comparison before it, and no address-plus-size sum is
        // needed that could wrap. For address 0x1000 and file size 0x200, entry 0x11ff is held and
        // 0x1200 is not. An entry in the zero-filled tail beyond the file size does not count, as
        // there are no bytes to decode there.
        const bool holds_entry = entry >= address && entry - address < file_size;
        // The first matching segment wins, because `code` stays set afterwards. Its file range is
        // checked only when it is chosen for disassembly; other segments have their numbers
        // printed without their contents being read.
        if (disasm && !code && type == kPtLoad && (flags & 1) != 0 && holds_entry) {
            if (!inside(file.size(), offset, file_size)) return fail("segment " + index4(i) + " exceeds file");
            code = file.subspan(offset, file_size);
            code_address = address;
        }
    }
    if (auto appended = report.append("NO SECTION TABLE\n"); !appended) return appended;
    if (disasm) {
        if (!code) return fail("executable has no segment holding its entry");
        // Decoding starts at the segment's first byte, not at the entry, so the base passed is the
        // segment address.
        return disassemble(report, code_address, *code);
    }
    return {};
}

std::expected<void, Diagnostic> inspect_executable(std::span<const std::uint8_t> file, bool symbols,
                                                   bool relocations, bool disasm, Report& report) {
    // A file claims a section table with a table offset or a section count; one that claims
    // neither has none, while a damaged claim still fails below.
    if (u32_at(file, 0x20) == 0 && u16_at(file, 0x30) == 0) return inspect_program_headers(file, disasm, report);
    // The whole table is parsed before anything is printed for it, because a symbol table refers
    // to its string table by section index, which may lie later in the file.
    const auto all = sections(file);
    if (!all) return std::unexpected(all.error());
    // Each table is reported where it stands, so with both kinds requested they interleave in
    // section order.
    for (const auto& section : *all) {
        if (symbols && section.section_type == kShtSymtab) {
            if (auto done = inspect_symbols(file, *all, section, report); !done) return done;
        } else if (relocations && section.section_type == kShtRel) {
            if (auto done = inspect_relocations(file, section, report); !done) return done;
        }
    }
    if (disasm) {
        // The first section with this exact name is used if several share it.
        const auto text = std::find_if(all->begin(), all->end(), [](const ElfSection& s) { return s.name == ".text"; });
        if (text == all->end()) return fail("executable has no .text");
        const auto bytes = data(file, *text);
        if (!bytes) return std::unexpected(bytes.error());
        return disassemble(report, text->address, *bytes);
    }
    return {};
}

// One decoded instruction: its length and its text.
struct Decoded {
    std::size_t length = 1;
    std::string text;
};

// Looks at one opcode byte and, for a few opcodes, its operands. `at` must be below the size, or
// `rest` would wrap. Whatever is not recognised, including an opcode whose operands are cut off by
// the end, becomes a one-byte "db", so the length is at least 1 and the caller's loop advances. E8
// followed by three bytes, for example, prints as "db 0xe8".
Decoded decode(std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::uint8_t first = bytes[at];
    const std::size_t rest = bytes.size() - at - 1;
    switch (first) {
        case 0x55: return {1, "push ebp"};
        case 0x5D: return {1, "pop ebp"};
        case 0x89:
            // Just the 89 E5 pair is known; 89 with another second byte leaves the switch and
            // prints as data, and decoding resumes at that second byte.
            if (rest >= 1 && bytes[at + 1] == 0xE5) return {2, "mov ebp, esp"};
            break;
        case 0x90: return {1, "nop"};
        case 0xC3: return {1, "ret"};
        case 0xCD:
            if (rest >= 1) return {2, "int 0x" + hex(bytes[at + 1], 2)};
            break;
        case 0xCF: return {1, "iretd"};
        case 0xE8:
            if (rest >= 4) {
                // The four bytes are reinterpreted as signed: FB FF FF FF prints as -5. A plus
                // sign is added by hand for zero and above, since std::to_string writes none. The
                // text shows the displacement, not the target address.
                const auto displacement = static_cast<std::int32_t>(u32_at(bytes, at + 1));
                return {5, std::string("call rel32 ") + (displacement >= 0 ? "+" : "") + std::to_string(displacement)};
            }
            break;
        case 0xF4: return {1, "hlt"};
        case 0xFA: return {1, "cli"};
        case 0xFB: return {1, "sti"};
        default: break;
    }
    return {1, "db 0x" + hex(first, 2)};
}

}  // namespace

std::expected<void, Diagnostic> Report::append(std::string_view line) {
    // The first test keeps limit - line.size() from wrapping; the second then compares without
    // adding the two sizes. A line that fills the report exactly to the limit is accepted.
    if (line.size() > limit || text.size() > limit - line.size()) {
        return fail("inspection report exceeds " + std::to_string(limit) + " bytes");
    }
    // Grow by doubling, but never past the bound. A fresh string is reserved and filled, because
    // reserving in place may round the request up to twice the old capacity.
    const std::size_t needed = text.size() + line.size();
    if (needed > text.capacity()) {
        std::string grown;
        // With capacity 1000 and 1100 bytes needed, 2000 are reserved. Near the bound the request
        // is cut to `limit`, which is still enough because the check above has ensured needed <=
        // limit.
        grown.reserve(std::min(limit, std::max(needed, text.capacity() * 2)));
        grown += text;
        text.swap(grown);
    }
    text += line;
    return {};
}

std::expected<std::string, Diagnostic> inspect_elf(std::span<const std::uint8_t> file, bool symbols,
                                                   bool relocations, bool disasm) {
    // The size test comes first and short-circuits, so the byte reads after it are in range. Bytes
    // 4 and 5 are the ELF class and data encoding, where 1 means 32-bit and little-endian.
    if (file.size() < kElfHeaderBytes || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F' ||
        file[4] != 1 || file[5] != 1 || u16_at(file, 18) != kMachine386) {
        return fail("inspect requires ELF32 little-endian EM_386");
    }
    const std::uint16_t type = u16_at(file, 16);
    Report report;
    if (auto header = report.append("ELF32 EM_386 type=" + std::to_string(type) +
                                    " bytes=" + std::to_string(file.size()) + "\n");
        !header) {
        return std::unexpected(header.error());
    }
    // A default-constructed expected<void> holds success, so `body` carries an error only if the
    // chosen path assigned one.
    std::expected<void, Diagnostic> body;
    if (type == kTypeExecutable) {
        body = inspect_executable(file, symbols, relocations, disasm, report);
    } else if (type == kTypeRelocatable) {
        body = inspect_object(file, symbols, relocations, disasm, report);
    } else {
        return fail("unsupported ELF type " + std::to_string(type));
    }
    // The report is dropped on this path, along with the lines already appended to it.
    if (!body) return std::unexpected(std::move(body.error()));
    return std::move(report.text);
}

// Reads the section-name string table first, because each header stores its name as an offset into
// it. The result is all or nothing: one header with a bad name offset or a name that is not UTF-8
// fails the call.
std::expected<std::vector<ElfSection>, Diagnostic> sections(std::span<const std::uint8_t> file) {
    if (file.size() < kElfHeaderBytes) return fail("invalid ELF section table");
    const std::uint16_t header_size = u16_at(file, 0x2E);
    const std::uint16_t count = u16_at(file, 0x30);
    const std::uint16_t names_index = u16_at(file, 0x32);
    // The count is bounded before anything is reserved. Requiring names_index < count puts the
    // names header inside the table that is range-checked next.
    if (count == 0 || count > kMaxSections || names_index >= count || header_size != kSectionHeaderBytes) {
        return fail("invalid ELF section table");
    }
    const std::uint32_t table = u32_at(file, 0x20);
    if (!inside(file.size(), table, std::uint64_t{count} * kSectionHeaderBytes)) return fail("section table exceeds file");
    // The index is widened to 64 bits before the multiplication, so the sum with a table offset
    // near the 32-bit limit cannot wrap.
    const std::uint64_t names_header = table + std::uint64_t{names_index} * kSectionHeaderBytes;
    const auto names_offset = dword(file, names_header + 0x10);
    if (!names_offset) return std::unexpected(names_offset.error());
    const auto names_size = dword(file, names_header + 0x14);
    if (!names_size) return std::unexpected(names_size.error());
    if (!inside(file.size(), *names_offset, *names_size)) return fail("section names exceed file");
    const auto names = file.subspan(*names_offset, *names_size);

    std::vector<ElfSection> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = table + std::uint64_t{i} * kSectionHeaderBytes;
        const auto name_offset = dword(file, at);
        if (!name_offset) return std::unexpected(name_offset.error());
        const auto name = string(names, *name_offset);
        if (!name) return std::unexpected(name.error());
        ElfSection section;
        section.name = std::string(*name);
        // Each pair ties a member to its byte offset within the 40-byte header, so the loop below
        // can fill them through one checked read. A new field needs a member in ElfSection and a
        // pair here.
        const std::pair<std::uint32_t ElfSection::*, std::uint64_t> words[] = {
            {&ElfSection::section_type, 4}, {&ElfSection::address, 0x0C}, {&ElfSection::offset, 0x10},
            {&ElfSection::size, 0x14},      {&ElfSection::link, 0x18},    {&ElfSection::entry_size, 0x24},
        };
        for (const auto& [field, delta] : words) {
            const auto word = dword(file, at + delta);
            if (!word) return std::unexpected(word.error());
            section.*field = *word;
        }
        out.push_back(std::move(section));
    }
    return out;
}

std::expected<void, Diagnostic> inspect_symbols(std::span<const std::uint8_t> file,
                                                std::span<const ElfSection> all_sections, const ElfSection& symtab,
                                                Report& report) {
    // A size that is a multiple of 16 leaves no partial entry, so the u32_at and u16_at reads
    // below stay inside `entries`: 48 bytes give 3 symbols, and the last field of each ends at its
    // byte 15.
    if (symtab.entry_size != kSymbolEntryBytes || symtab.size % kSymbolEntryBytes != 0) {
        return fail("invalid ELF32 symbol table");
    }
    // `link` comes from the file and is used as an index straight after, so it must be bounded
    // here.
    if (symtab.link >= all_sections.size()) return fail("invalid symbol string table");
    const auto names = data(file, all_sections[symtab.link]);
    if (!names) return std::unexpected(names.error());
    const auto entries = data(file, symtab);
    if (!entries) return std::unexpected(entries.error());
    const std::size_t count = entries->size() / kSymbolEntryBytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * kSymbolEntryBytes;
        const auto name = string(*names, u32_at(*entries, at));
        if (!name) return std::unexpected(name.error());
        std::string line = "SYMBOL " + index4(i) + " value=0x" + hex(u32_at(*entries, at + 4), 8) +
                           " size=" + std::to_string(u32_at(*entries, at + 8)) +
                           " section=" + std::to_string(u16_at(*entries, at + 14)) + " ";
        line += escape_controls(*name);
        line += '\n';
        if (auto appended = report.append(line); !appended) return appended;
    }
    return {};
}

std::expected<void, Diagnostic> inspect_relocations(std::span<const std::uint8_t> file, const ElfSection& rel,
                                                    Report& report) {
    if (rel.entry_size != kRelEntryBytes || rel.size % kRelEntryBytes != 0) return fail("invalid ELF32 REL table");
    const auto entries = data(file, rel);
    if (!entries) return std::unexpected(entries.error());
    // The section name is the same on each line, so it is escaped once outside the loop.
    const std::string name = escape_controls(rel.name);
    const std::size_t count = entries->size() / kRelEntryBytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * kRelEntryBytes;
        // The word packs the symbol index in the upper 24 bits and the type in the low 8:
        // 0x00000502 prints symbol=5 type=2.
        const std::uint32_t info = u32_at(*entries, at + 4);
        const std::string line = "RELOCATION " + name + " offset=0x" + hex(u32_at(*entries, at), 8) +
                                 " symbol=" + std::to_string(info >> 8) + " type=" + std::to_string(info & 0xFF) +
                                 "\n";
        if (auto appended = report.append(line); !appended) return appended;
    }
    return {};
}

std::expected<std::span<const std::uint8_t>, Diagnostic> data(std::span<const std::uint8_t> file,
                                                              const ElfSection& section) {
    if (!inside(file.size(), section.offset, section.size)) {
        return fail("section '" + escape_controls(section.name) + "' exceeds file");
    }
    return file.subspan(section.offset, section.size);
}

// The terminator must lie within the table itself, so a name cannot run on into neighbouring file
// bytes. An offset equal to the table size fails, which also covers an empty table. The returned
// view excludes the zero byte and points into `table`.
std::expected<std::string_view, Diagnostic> string(std::span<const std::uint8_t> table, std::uint32_t offset) {
    if (offset >= table.size()) return fail("string offset is invalid");
    const auto rest = table.subspan(offset);
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (end == rest.end()) return fail("unterminated ELF string");
    const std::string_view name(reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(end - rest.begin()));
    if (!quarn_support::is_valid_utf8(name)) return fail("ELF string is not UTF-8");
    return name;
}

std::expected<void, Diagnostic> disassemble(Report& report, std::uint64_t base, std::span<const std::uint8_t> bytes) {
    std::string line;
    // There is no step in the loop header; `at` moves by the decoded length at the bottom.
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded instruction = decode(bytes, at);
        std::string encoded;
        for (std::size_t k = 0; k < instruction.length; ++k) {
            if (k != 0) encoded += ' ';
            append_hex(encoded, bytes[at + k], 2);
        }
        // Five bytes, the longest instruction decoded, take 5 * 2 digits and 4 spaces, or 14
        // characters. Shorter ones are padded to that width so the text column lines up.
        if (encoded.size() < 14) encoded.append(14 - encoded.size(), ' ');
        line = "DISASM ";
        // The sum is 64-bit, so code running past the 32-bit range prints a ninth digit instead of
        // wrapping to a low address.
        append_hex(line, base + at, 8);
        line += ' ';
        line += encoded;
        line += ' ';
        line += instruction.text;
        line += '\n';
        if (auto appended = report.append(line); !appended) return appended;
        at += instruction.length;
    }
    return {};
}

}  // namespace quarn_native::inspection
