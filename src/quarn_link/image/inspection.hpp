// The text report of `quarn inspect` for an i686 ELF32 file: its type and size, and on request
// its symbols, its relocations and a small disassembly of its .text.
//
// Executables are read through their section headers; one that has no section table (a user
// program) is reported from its program headers: "ENTRY", one "SEGMENT" line per header and
// "NO SECTION TABLE". Relocatable objects are read through the strict object reader, whose errors
// pass through unchanged. Every range is checked before a byte is
// read, names taken from the file are written through escape_controls, and the report is built
// under a fixed bound (a 64 MiB file can otherwise ask for terabytes of lines). The first failure
// ends the report: no partial text is ever returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_native/mir/diagnostics.hpp"

namespace quarn_native::inspection {

using diagnostics::Diagnostic;

// The largest report built; reaching it fails with "inspection report exceeds 268435456 bytes".
inline constexpr std::size_t kMaxReportBytes = 268435456;

// Section counts an executable may declare.
inline constexpr std::uint32_t kMaxSections = 4096;

// One section header of an executable (flags, info and alignment are not kept).
struct ElfSection {
    std::string name;
    std::uint32_t section_type = 0;
    std::uint32_t address = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t entry_size = 0;
    friend bool operator==(const ElfSection&, const ElfSection&) = default;
};

// The report under construction; appending past `limit` fails and leaves the text as it was.
struct Report {
    std::string text;
    std::size_t limit = kMaxReportBytes;

    std::expected<void, Diagnostic> append(std::string_view line);
};

// The whole report of one file: the header line, then the requested symbol, relocation and
// disassembly lines.
std::expected<std::string, Diagnostic> inspect_elf(std::span<const std::uint8_t> file, bool symbols,
                                                   bool relocations, bool disasm);

// The section headers of an executable, in table order.
std::expected<std::vector<ElfSection>, Diagnostic> sections(std::span<const std::uint8_t> file);

// One "SYMBOL" line per 16-byte entry of `symtab` (the null entry included).
std::expected<void, Diagnostic> inspect_symbols(std::span<const std::uint8_t> file,
                                                std::span<const ElfSection> all_sections, const ElfSection& symtab,
                                                Report& report);

// One "RELOCATION" line per 8-byte entry of the REL table `rel`.
std::expected<void, Diagnostic> inspect_relocations(std::span<const std::uint8_t> file, const ElfSection& rel,
                                                    Report& report);

// The section's file bytes.
std::expected<std::span<const std::uint8_t>, Diagnostic> data(std::span<const std::uint8_t> file,
                                                              const ElfSection& section);

// The zero-terminated UTF-8 name at `offset` of a string table (as in the file, not yet made
// printable).
std::expected<std::string_view, Diagnostic> string(std::span<const std::uint8_t> table, std::uint32_t offset);

// One "DISASM" line per decoded instruction of `bytes`, addressed from `base`.
std::expected<void, Diagnostic> disassemble(Report& report, std::uint64_t base, std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::inspection
