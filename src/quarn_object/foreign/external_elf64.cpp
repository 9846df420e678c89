// The foreign ELF64 reader, in the order of its checks: file header, section headers, section
// names, section mapping (merging into the four kinds), symbol table, symbols, relocations. The
// first failure ends the read; no partial image is returned.
#include "quarn_object/foreign/external_elf64.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "quarn_object/foreign/foreign_reading.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_native::external_elf64 {

namespace {

using Bytes = std::span<const std::uint8_t>;
using foreign_reading::align_up;
using foreign_reading::u16;
using foreign_reading::u32;
using foreign_reading::u64;
using object64::FileBytes;
using object64::ObjectImage;
using object64::Section;
using object64::SectionData;
using object64::Uninitialized;
using quarn_support::concat;
using quarn_support::quoted_text;

constexpr std::uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtRela = 4, kShtNote = 7,
                        kShtNobits = 8;
constexpr std::uint64_t kShfAlloc = 0x2, kShfExecinstr = 0x4;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The property types the note check accepts. Both are records of features used; any other type,
// such as a 0xC0000002 entry, refuses the object.
constexpr std::uint32_t kFeature2Used = 0xC0010001, kIsa1Used = 0xC0010002;

std::unexpected<ExternalElf64Error> fail(std::string_view message) { return std::unexpected(error(message)); }

// The zero test is needed because 0 & (0 - 1) is also 0 and would pass as a power of two. For 48,
// 48 & 47 leaves 32, so it is refused; 16 & 15 is 0, so 16 passes.
bool power_of_two_up_to_4096(std::uint64_t value) {
    return value != 0 && value <= kMaxAlignment && (value & (value - 1)) == 0;
}

// Only .rodata may carry a suffix: ".rodata.str1.1" becomes Rodata, while ".text.hot" and
// ".data.rel.ro" return nullopt. The parser refuses such a leftover section when it is
// allocatable, so adding a name here widens what can be linked.
std::optional<Section> mapped_kind(std::string_view name) {
    if (name == ".text") return Section::Text;
    if (name == ".rodata" || (name.size() > 7 && name.starts_with(".rodata."))) return Section::Rodata;
    if (name == ".data") return Section::Data;
    if (name == ".bss") return Section::Bss;
    return std::nullopt;
}

std::string quoted(std::string_view before, std::string_view name, std::string_view after) {
    return concat(before, quoted_text(name), after);
}

// Where each mapped input section went.
struct Mapped {
    Section kind;
    // Offset of this input section within the merged section of its kind. Symbol values and
    // relocation offsets count from the start of the input section, so both have base added before
    // they enter the image.
    std::uint64_t base;
};

}  // namespace

// Puts the diagnostic code before the message and leaves the fault field at its default; a caller
// that needs a specific fault sets it afterwards, as the relocation range check does.
ExternalElf64Error error(std::string_view message) {
    return ExternalElf64Error{concat("E_EXTERNAL_ELF64: ", message)};
}

std::expected<ExternalSection64, ExternalElf64Error> read_section(Bytes bytes, std::uint64_t offset) {
    // The offset is compared first so that the unsigned subtraction cannot wrap. The parser has
    // already bounded the whole table, but this check also holds for a header read on its own.
    if (offset > bytes.size() || bytes.size() - offset < 64) return fail("truncated external ELF64 section header");
    ExternalSection64 s;
    s.name = u32(bytes, offset);
    s.type = u32(bytes, offset + 4);
    s.flags = u64(bytes, offset + 8);
    s.address = u64(bytes, offset + 16);
    s.offset = u64(bytes, offset + 24);
    s.size = u64(bytes, offset + 32);
    s.link = u32(bytes, offset + 40);
    s.info = u32(bytes, offset + 44);
    s.alignment = u64(bytes, offset + 48);
    s.entry_size = u64(bytes, offset + 56);
    return s;
}

std::expected<Bytes, ExternalElf64Error> raw_bytes(Bytes bytes, std::uint64_t offset, std::uint64_t size) {
    // The sum is tested for wrap-around before it is formed. Without this, an offset near 2^64
    // plus a small size would wrap to a low number and pass the file-size test below.
    if (offset > kU64Max - size) return fail("external ELF64 range overflows");
    if (offset + size > bytes.size()) return fail("external ELF64 section is truncated");
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

std::expected<Bytes, ExternalElf64Error> section_bytes(Bytes bytes, const ExternalSection64& section) {
    // A NOBITS section occupies memory but no file bytes, so its offset and size must not be
    // checked against the file; a large .bss in a small object is normal.
    if (section.type == kShtNobits) return Bytes{};
    return raw_bytes(bytes, section.offset, section.size);
}

std::expected<std::string, ExternalElf64Error> string_at(Bytes table, std::uint64_t offset) {
    // An offset equal to the table size passes here but finds no terminator and is refused below,
    // as is any lookup in an empty table. An offset that lands on a zero byte yields an empty
    // string, which callers must judge for themselves.
    if (offset > table.size()) return fail("external ELF64 string offset is invalid");
    const auto begin = table.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto end = std::find(begin, table.end(), std::uint8_t{0});
    if (end == table.end()) return fail("external ELF64 string is unterminated");
    std::string text(begin, end);
    if (!quarn_support::is_valid_utf8(text)) return fail("external ELF64 name is not UTF-8");
    return text;
}

// Adds one input section to the image and returns the offset at which it landed. The first section
// of a kind creates the entry and lands at 0; later ones are appended at their own alignment.
// Storage cannot change once set: a kind begun as file bytes takes only PROGBITS, and one begun as
// zero-fill takes only NOBITS.
std::expected<std::uint64_t, ExternalElf64Error> merge_mapped_section(ObjectImage& image, Section kind,
                                                                       const ExternalSection64& section,
                                                                       std::string_view name, Bytes bytes) {
    // The parser refuses an alignment of 0 before it calls this; the floor of 1 covers a direct
    // call, since ELF treats 0 and 1 alike as no constraint.
    const std::uint64_t alignment = std::max<std::uint64_t>(section.alignment, 1);
    const auto unsupported_type = [&] {
        return fail(concat(quoted("external section '", name, "' has unsupported type "), section.type));
    };
    const auto existing = image.sections.find(kind);
    if (existing == image.sections.end()) {
        if (section.type != kShtProgbits && section.type != kShtNobits) return unsupported_type();
        // Only BSS may be zero-filled in the model: a NOBITS ".rodata.*" or ".data" has no place.
        if (section.type == kShtNobits && kind != Section::Bss) return unsupported_type();
        SectionData data;
        data.alignment = alignment;
        if (section.type == kShtProgbits) {
            auto contents = section_bytes(bytes, section);
            if (!contents) return std::unexpected(contents.error());
            data.payload = FileBytes{std::vector<std::uint8_t>(contents->begin(), contents->end())};
        } else {
            data.payload = Uninitialized{section.size};
        }
        // The entry is made even when the section is empty, so a zero-size .data still appears in
        // the image and fixes the storage form for its kind.
        image.sections.emplace(kind, std::move(data));
        return 0;
    }
    SectionData& data = existing->second;
    if (auto* zeros = std::get_if<Uninitialized>(&data.payload); zeros != nullptr && section.type == kShtNobits) {
        // With 10 zero bytes already held, a 4-byte section aligned to 8 gets base 16, and the
        // merged size becomes 20. Only the size grows; no bytes are stored.
        const auto base = align_up(zeros->size, alignment);
        if (!base) return fail("external section merge alignment overflows");
        if (*base > kU64Max - section.size) return fail("external merged BSS size overflows");
        zeros->size = *base + section.size;
        // Alignments are powers of two, so the largest is a multiple of the others. Placing the
        // merged section at that one alignment keeps the earlier and later bases aligned as well.
        data.alignment = std::max(data.alignment, alignment);
        return *base;
    }
    if (auto* file = std::get_if<FileBytes>(&data.payload); file != nullptr && section.type == kShtProgbits) {
        const auto base = align_up(file->bytes.size(), alignment);
        if (!base) return fail("external section merge alignment overflows");
        // The contents are fetched before the buffer is resized, so a truncated section is
        // reported with the image still untouched.
        auto contents = section_bytes(bytes, section);
        if (!contents) return std::unexpected(contents.error());
        // Both the gap (below 4096) and the contents lie within the 64 MiB input per section.
        file->bytes.resize(static_cast<std::size_t>(*base), 0);
        file->bytes.insert(file->bytes.end(), contents->begin(), contents->end());
        data.alignment = std::max(data.alignment, alignment);
        return *base;
    }
    // Reached when the kind already exists and the new section does not match its storage, for
    // instance a PROGBITS .bss after a NOBITS one. A type that is neither of the two also ends
    // here once the kind exists.
    return fail(quoted("external section '", name, "' changes canonical section storage kind"));
}

// Checks that the section holds exactly one GNU property note with known property types, then lets
// the parser drop it: nothing from it reaches the image. The strictness matters because a dropped
// property is lost to the linker, so one that is not recognised must stop the read.
std::expected<void, ExternalElf64Error> validate_ignorable_gnu_property_note(const ExternalSection64& section,
                                                                             Bytes bytes) {
    if (section.type != kShtNote || section.flags != kShfAlloc) {
        return fail("external .note.gnu.property must be an allocatable SHT_NOTE section");
    }
    if (!power_of_two_up_to_4096(section.alignment)) return fail("external ELF64 section alignment is unsupported");
    auto note = raw_bytes(bytes, section.offset, section.size);
    if (!note) return std::unexpected(note.error());
    if (note->size() < 16) return fail("external GNU property note is truncated");
    // The note header is three words: owner length at 0, descriptor length at 4 and note type at
    // 8. The owner name fills bytes 12 to 15, so the descriptor starts at 16.
    if (u32(*note, 0) != 4 || u32(*note, 8) != 5) return fail("unsupported external GNU property note header");
    static constexpr std::uint8_t kOwner[] = {'G', 'N', 'U', 0};
    if (!std::equal(std::begin(kOwner), std::end(kOwner), note->begin() + 12)) {
        return fail("external GNU property note owner is not GNU");
    }
    // Widened to 64 bits so that adding the header and rounding cannot wrap, even for a descriptor
    // length of 0xFFFFFFFF.
    const std::uint64_t descriptor_size = u32(*note, 4);
    // Equality, not a lower bound: a second note after the first makes the section too long and is
    // refused. A 32-byte descriptor needs a section of exactly 48 bytes. The slices below rely on
    // this, as it proves the descriptor lies within the section.
    if (note->size() != ((16 + descriptor_size + 3) & ~std::uint64_t{3})) {
        return fail("external GNU property note size is malformed");
    }
    if (std::any_of(note->begin() + 16 + static_cast<std::ptrdiff_t>(descriptor_size), note->end(),
                    [](std::uint8_t b) { return b != 0; })) {
        return fail("external GNU property note padding is nonzero");
    }
    // Without this test an empty descriptor would skip the loop and be accepted as a note with no
    // properties.
    if (descriptor_size == 0) return fail("external GNU property descriptor is empty");
    const Bytes descriptor = note->subspan(16, static_cast<std::size_t>(descriptor_size));
    std::set<std::uint32_t> seen;
    std::uint64_t at = 0;
    while (at < descriptor_size) {
        if (descriptor_size - at < 8) return fail("external GNU property entry is truncated");
        if (u32(descriptor, at + 4) != 4) return fail("external GNU property data size is unsupported");
        // An entry is 8 bytes of header and 4 of data, padded to a multiple of 8. From 0 the next
        // entry is at align_up(12, 8) = 16, from 16 it is at 32, so two properties fill a 32-byte
        // descriptor exactly.
        const auto next = align_up(at + 12, 8);
        if (!next) return fail("external GNU property alignment overflows");
        // Must come before the padding scan, which reads up to next. It also refuses a last entry
        // without its padding: a 12-byte descriptor fails because next is 16.
        if (*next > descriptor_size) return fail("external GNU property entry exceeds descriptor");
        if (std::any_of(descriptor.begin() + static_cast<std::ptrdiff_t>(at + 12),
                        descriptor.begin() + static_cast<std::ptrdiff_t>(*next), [](std::uint8_t b) { return b != 0; })) {
            return fail("external GNU property padding is nonzero");
        }
        const std::uint32_t type = u32(descriptor, at);
        if (type != kFeature2Used && type != kIsa1Used) {
            static constexpr char kDigits[] = "0123456789abcdef";
            std::string hex(8, '0');
            // Fills the digits from the right: i = 0 takes the lowest four bits and writes
            // position 7, so leading zeros are kept and the text is always eight digits.
            for (int i = 0; i < 8; ++i) hex[static_cast<std::size_t>(7 - i)] = kDigits[(type >> (4 * i)) & 0xF];
            return fail("unsupported GNU property type 0x" + hex);
        }
        if (!seen.insert(type).second) return fail("duplicate external GNU property type");
        at = *next;
    }
    return {};
}

std::expected<ObjectImage, ExternalElf64Error> parse_external_x86_64_object(
    Bytes bytes, const quarn_native::target::TargetSpec& target) {
    // 1. File header.
    if (bytes.size() < kMinObjectBytes || bytes.size() > kMaxObjectBytes) {
        return fail("external ELF64 object size is outside the supported bound");
    }
    // The ELF magic, then 64-bit class, little-endian data and identification version 1. The tests
    // that follow ask for a relocatable file, machine 62 (x86-64), version 1, and 64 bytes for
    // both the file header and a section header.
    static constexpr std::uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    if (!std::equal(std::begin(kIdent), std::end(kIdent), bytes.begin()) || u16(bytes, 16) != 1 ||
        u16(bytes, 18) != 62 || u32(bytes, 20) != 1 || u16(bytes, 52) != 64 || u16(bytes, 58) != 64) {
        return fail("external object is not canonical ELF64/x86-64 ET_REL");
    }
    if (u64(bytes, 32) != 0 || u16(bytes, 54) != 0 || u16(bytes, 56) != 0) {
        return fail("external relocatable object must not contain program headers");
    }
    const std::uint64_t shoff = u64(bytes, 40);
    const std::uint16_t shnum = u16(bytes, 60);
    const std::uint16_t shstrndx = u16(bytes, 62);
    // A count of 0, which ELF also uses to signal extended section numbering, is refused. After
    // this check shstrndx can index the section list directly.
    if (shnum < 1 || shnum > kMaxSections || shstrndx >= shnum) {
        return fail("external ELF64 section count or shstr index is invalid");
    }
    // The first half keeps the sum in the second from wrapping; 64 times a 16-bit count cannot
    // itself overflow 64 bits.
    if (shoff > kU64Max - 64 * std::uint64_t{shnum} || shoff + 64 * std::uint64_t{shnum} > bytes.size()) {
        return fail("external ELF64 section table is truncated");
    }

    // 2. Section headers and the section-name table.
    std::vector<ExternalSection64> sections;
    sections.reserve(shnum);
    for (std::uint64_t i = 0; i < shnum; ++i) {
        auto section = read_section(bytes, shoff + 64 * i);
        if (!section) return std::unexpected(section.error());
        sections.push_back(*section);
    }
    if (sections[shstrndx].type != kShtStrtab) return fail("external ELF64 shstr index is not a string table");
    auto shstr = raw_bytes(bytes, sections[shstrndx].offset, sections[shstrndx].size);
    if (!shstr) return std::unexpected(shstr.error());

    // 3. Section names; this toolchain's own objects never come here.
    std::vector<std::string> names;
    names.reserve(shnum);
    for (const auto& section : sections) {
        auto name = string_at(*shstr, section.name);
        if (!name) return std::unexpected(name.error());
        // Checked for all names before anything is mapped, so an object with such a section is
        // refused whatever else it holds.
        if (name->starts_with(".quarn.")) return fail("Quarn metadata object must pass the canonical parser");
        names.push_back(std::move(*name));
    }

    // 4. Section mapping: each mapped input section is merged into its kind at its alignment.
    const bool linux_target = target.triple == "x86_64-quarn-linux";
    ObjectImage image;
    image.target = target;
    // Keyed by ELF section index, because symbols and relocation sections name their section that
    // way. An index missing here means the section was not placed in the image, and the later
    // steps decide whether that is harmless.
    std::map<std::uint32_t, Mapped> mapped;
    for (std::uint32_t i = 0; i < shnum; ++i) {
        const ExternalSection64& section = sections[i];
        if (const auto kind = mapped_kind(names[i])) {
            if (!power_of_two_up_to_4096(section.alignment)) {
                return fail("external ELF64 section alignment is unsupported");
            }
            auto base = merge_mapped_section(image, *kind, section, names[i], bytes);
            if (!base) return std::unexpected(base.error());
            // If a 10-byte .rodata is followed by .rodata.cst8 aligned to 8, the second gets base
            // 16, and a symbol at value 4 in it ends up at 20 in the merged Rodata.
            mapped.emplace(i, Mapped{*kind, *base});
            continue;
        }
        if (linux_target && names[i] == ".note.gnu.property") {
            if (auto ok = validate_ignorable_gnu_property_note(section, bytes); !ok) return std::unexpected(ok.error());
            continue;
        }
        // Sections that are not allocatable pass silently, the symbol, string and relocation
        // tables among them. .eh_frame is allocatable but dropped, so the image carries no unwind
        // data from the object.
        if ((section.flags & kShfAlloc) != 0 && names[i] != ".eh_frame") {
            return fail(quoted("unsupported allocatable external section '", names[i], "'"));
        }
    }

    // 5. The symbol table and its string table.
    const auto symtab_at = std::find_if(sections.begin(), sections.end(),
                                        [](const ExternalSection64& s) { return s.type == kShtSymtab; });
    if (symtab_at == sections.end()) return fail("external ELF64 object has no symbol table");
    const auto symtab_index = static_cast<std::uint32_t>(symtab_at - sections.begin());
    const ExternalSection64& symtab = *symtab_at;
    // The multiple-of-24 test lets the symbol loop read whole entries without checking bounds for
    // each one.
    if (symtab.entry_size != 24 || symtab.size % 24 != 0) {
        return fail("external ELF64 symbol table has invalid entry size");
    }
    if (symtab.link >= shnum) return fail("external ELF64 symbol string-table index is invalid");
    if (sections[symtab.link].type != kShtStrtab) return fail("external ELF64 symbol link is not a string table");
    auto symbol_bytes = section_bytes(bytes, symtab);
    if (!symbol_bytes) return std::unexpected(symbol_bytes.error());
    auto strtab = section_bytes(bytes, sections[symtab.link]);
    if (!strtab) return std::unexpected(strtab.error());
    // Comes before the kept list is sized from the symbol count, so it bounds that allocation too.
    if (symbol_bytes->size() > kMaxSymbolTableBytes) return fail("external ELF64 symbol count exceeds bound");

    // 6. Symbols, entry 0 skipped; each kept one remembers its ELF index.
    foreign_reading::NameBudget name_budget{.limit = kMaxNameBytes, .used = 0};
    const std::size_t symbol_count = symbol_bytes->size() / 24;
    // Maps an ELF symbol index to its position in image.symbols. The two drift apart when entries
    // are skipped: if entry 1 is a file symbol, entry 2 becomes image symbol 0. Entry 0 and
    // skipped symbols stay empty, and a relocation that uses them is refused.
    std::vector<std::optional<std::size_t>> kept(symbol_count);
    for (std::size_t index = 1; index < symbol_count; ++index) {
        const std::uint64_t at = 24 * std::uint64_t{index};
        auto name = string_at(*strtab, u32(*symbol_bytes, at));
        if (!name) return std::unexpected(name.error());
        const std::uint8_t info = (*symbol_bytes)[static_cast<std::size_t>(at + 4)];
        const std::uint16_t shndx = u16(*symbol_bytes, at + 6);
        const std::uint64_t value = u64(*symbol_bytes, at + 8);
        const std::uint64_t size = u64(*symbol_bytes, at + 16);
        // The high four bits of info are the binding and the low four the type. 0x12 is a global
        // function and passes; 0x22 is a weak function and is refused. Below 0x20 the binding can
        // only be 0 (local) or 1 (global).
        if (info >= 0x20) return fail("weak or processor-specific ELF64 symbols are unsupported");
        const bool local = (info >> 4) == 0;
        const std::uint8_t type = info & 0xF;
        // Types 0 to 4 are untyped, object, function, section and file. The last two are accepted
        // only as local symbols.
        if (type > 4 || (type >= 3 && !local)) return fail("unsupported external ELF64 symbol type");
        if (type == 4) continue;  // a local file symbol
        std::optional<object64::SymbolDefinition> definition;
        if (shndx != 0) {
            const auto found = mapped.find(shndx);
            if (found == mapped.end()) {
                // A global symbol in an unmapped section is refused because other objects may rely
                // on it. A local one, such as the section symbol of a debug section, is dropped;
                // should a mapped section refer to it, the relocation step fails on the empty kept
                // entry.
                if (!local) {
                    return fail(quoted("global external symbol '", *name, "' is defined in an unsupported section"));
                }
                continue;
            }
            // An undefined symbol, with section index 0, skips this block and is kept without a
            // definition for the linker to resolve.
            if (value > kU64Max - found->second.base) return fail("external ELF64 symbol value overflows merged section");
            definition = object64::SymbolDefinition{found->second.kind, value + found->second.base};
        }
        // Section symbols normally have no name, yet relocations bind by name, so one is made from
        // the section index. The leading zero byte keeps it apart from names in the file, which
        // string_at ends at the first zero.
        if (type == 3) {
            *name = concat(std::string_view("\0", 1), "external-section:", shndx);
        } else if (name->empty()) {
            return fail("external ELF64 non-section symbol has no name");
        }
        if (!name_budget.take(name->size())) return fail("external ELF64 symbol names exceed bound");
        // An untyped label (an assembler's plain `table:`) is code only where code can run.
        const bool untyped_data = type == 0 && definition && (sections[shndx].flags & kShfExecinstr) == 0;
        // An undefined untyped symbol, as an assembler emits for an external call target, has no
        // definition and therefore counts as a function.
        const bool data_symbol = type == 1 || type == 3 || untyped_data;
        kept[index] = image.symbols.size();
        image.symbols.push_back(object64::Symbol{std::move(*name), definition, size,
                                                 local ? object64::SymbolBinding::Local : object64::SymbolBinding::Global,
                                                 data_symbol ? object64::SymbolKind::Object
                                                             : object64::SymbolKind::Function});
    }
    // How many kept symbols carry each name: a relocation binds by name, so it needs a unique one.
    std::map<std::string_view, std::size_t> name_uses;
    // Filled only after the last symbol is added: the keys are views into the symbols' own
    // strings, and growth of the vector could leave them dangling. image.symbols must not change
    // while name_uses is in use.
    for (const auto& symbol : image.symbols) ++name_uses[symbol.name];

    // 7. Relocations, RELA sections in header order.
    for (std::uint32_t i = 0; i < shnum; ++i) {
        const ExternalSection64& rela = sections[i];
        if (rela.type != kShtRela) continue;
        // For a RELA section, info is the index of the section to patch and link that of the
        // symbol table.
        const auto target_section = mapped.find(rela.info);
        if (target_section == mapped.end()) {
            // Unwind tables and sections that are never loaded (debug information, comments,
            // notes) change nothing the linker places.
            if (rela.info < shnum && (names[rela.info] == ".eh_frame" || (sections[rela.info].flags & kShfAlloc) == 0)) {
                continue;
            }
            if (rela.info >= shnum) {
                return fail(concat("external ELF64 relocation targets an unsupported section (index ", rela.info, ")"));
            }
            return fail(quoted("external ELF64 relocation targets an unsupported section '", names[rela.info], "'"));
        }
        // Tested after the skip above, so relocations for dropped sections are not held to this
        // form. The size test also makes the 24-byte steps below end exactly at the last entry.
        if (rela.link != symtab_index || rela.entry_size != 24 || rela.size % 24 != 0) {
            return fail("external ELF64 RELA section is malformed");
        }
        auto entries = section_bytes(bytes, rela);
        if (!entries) return std::unexpected(entries.error());
        const ExternalSection64& input = sections[rela.info];
        const auto [kind, base] = target_section->second;
        for (std::uint64_t at = 0; at < entries->size(); at += 24) {
            // Counts the relocations of the whole image, not those of this section.
            if (image.relocations.size() >= kMaxRelocations) return fail("external ELF64 relocation count exceeds bound");
            const std::uint64_t offset = u64(*entries, at);
            const std::uint64_t info = u64(*entries, at + 8);
            // The addend is stored as a two's-complement value: 0xFFFFFFFFFFFFFFFC becomes -4, the
            // usual addend of a PC-relative call.
            const auto addend = static_cast<std::int64_t>(u64(*entries, at + 16));
            if (offset > kU64Max - base) return fail("external ELF64 relocation offset overflows merged section");
            // The upper 32 bits are the symbol index and the lower 32 the type, so
            // 0x0000000500000002 means symbol 5, type 2.
            const std::uint64_t symbol_index = info >> 32;
            if (symbol_index >= symbol_count || !kept[symbol_index]) {
                return fail("external ELF64 relocation references unsupported symbol");
            }
            const auto type = static_cast<std::uint32_t>(info);
            // In x86-64 ELF these are R_X86_64_64, PC32, PLT32, 32 and 32S. The number is later
            // cast to RelocationKind unchanged, so a type added here needs a matching enumerator,
            // and the width below must suit it.
            if (type != 1 && type != 2 && type != 4 && type != 10 && type != 11) {
                return fail(concat("unsupported x86-64 relocation type ", type));
            }
            // The lookup cannot miss, since a section is entered in mapped only after its kind is
            // in the image. A .bss supplied as PROGBITS has file bytes and passes.
            if (std::holds_alternative<Uninitialized>(image.sections.at(kind).payload)) {
                return fail("external ELF64 relocation cannot target NOBITS");
            }
            // Type 1 patches 8 bytes, the other accepted types 4. In a 10-byte section a 4-byte
            // patch at offset 6 just fits, one at 7 is refused, and so is an 8-byte patch at 3.
            const std::uint64_t width = type == 1 ? 8 : 4;
            // The patch must lie in its own input section: once merged, a neighbour's bytes
            // would hide the fault from the linker.
            if (offset > input.size || input.size - offset < width) {
                ExternalElf64Error outside = error("external ELF64 relocation exceeds target section");
                // The one refusal here that sets a fault, so a caller can recognise it without
                // matching the message text.
                outside.fault = ExternalElf64Fault::PatchOutsideSection;
                return std::unexpected(std::move(outside));
            }
            const std::string& symbol = image.symbols[*kept[symbol_index]].name;
            // Two local symbols may legally share a name, and the object still reads as long as no
            // relocation needs either of them.
            if (symbol.empty() || name_uses[symbol] > 1) {
                return fail(quoted("external ELF64 relocation references ambiguous symbol '", symbol, "'"));
            }
            // The name was charged once with its symbol and is charged again for each relocation,
            // so many references to one long name also run into the limit.
            if (!name_budget.take(symbol.size())) return fail("external ELF64 symbol names exceed bound");
            // The offset is moved into the merged section here: offset 6 in an input section with
            // base 16 is recorded as 22. The range check above had to use the unmoved offset,
            // because input.size describes the input section alone.
            image.relocations.push_back(object64::Relocation{symbol, offset + base, addend,
                                                             static_cast<object64::RelocationKind>(type), kind});
        }
    }
    return image;
}

}  // namespace quarn_native::external_elf64
