// The x86-64 static linker: relocatable objects and archives joined into merged .text, .rodata,
// .data and BSS at base addresses the caller chooses. No file is written; the image writers turn
// the result into executables. Every table is ordered, so the same inputs always give the same
// result and the same first error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_link/x86_64/relocation.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::linker64 {

// One named input of a link: an object or an archive.
struct LinkInput {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// One object taking part in a link; an archive member is named "{archive}({member})".
struct InputObject {
    std::string name;
    object64::ObjectImage object;
    quarn_native::target::TargetSpec target;
    std::optional<object64::EntryAbi> entry_abi;
};

// One section of one input object: the object's name, the section and its size.
struct InputSection {
    std::string object;
    std::uint64_t size = 0;
    object64::Section section = object64::Section::Text;
};

struct LinkedSections {
    std::vector<std::uint8_t> text;
    std::vector<std::uint8_t> rodata;
    std::vector<std::uint8_t> data;
    quarn_native::target::TargetSpec target;
    std::uint64_t bss_size = 0;
    std::uint64_t entry = 0;
    std::map<std::string, std::uint64_t> symbols;
    std::uint64_t relocations_applied = 0;
    std::optional<object64::EntryAbi> entry_abi;
    // The largest section, BSS included, of any object of the link, and the largest one that
    // takes bytes in a file (BSS excluded): a route refuses an input whose one section cannot fit
    // in the whole image it writes or maps, and names that input.
    InputSection largest_input_section;
    InputSection largest_file_section;
};

// The object in `bytes`, read by the reader the link target calls for: the canonical COFF reader
// for Windows, the canonical ELF64 reader otherwise. For Windows, none and Linux an input that
// reader refuses and that does not hold the bytes ".quarn." is read as a foreign COFF or ELF64
// object instead (its failure is "E_LINK64_EXTERNAL_OBJECT"); for the user target never.
std::expected<InputObject, std::string> parse_input_object(
    std::span<const std::uint8_t> bytes, const quarn_native::target::TargetSpec& target);

// Places of every (object index, section kind) contribution in the merged sections.
using Placements = std::map<std::pair<std::uint64_t, object64::Section>, std::uint64_t>;
// A global definition: (object index, section, value).
struct GlobalDefinition {
    std::uint64_t object = 0;
    object64::Section section = object64::Section::Text;
    std::uint64_t value = 0;
};

// The absolute address of `name` as referred to by object `index`: its own local definition
// first, then a synthetic symbol, then a global definition.
std::expected<std::uint64_t, std::string> resolve_symbol(
    std::uint64_t index, const std::string& name, const std::vector<InputObject>& objects,
    const std::map<std::string, std::uint64_t>& synthetic,
    const std::map<std::string, GlobalDefinition>& globals, const Placements& placements,
    const std::array<std::uint64_t, 4>& bases);

// The merged .text, .rodata and .data bytes, the BSS total, and where each object's part went.
struct MergedSections {
    Placements placements;
    std::map<object64::Section, std::vector<std::uint8_t>> sections;
    std::uint64_t bss_total = 0;
};

// Each object's sections appended at their alignment, in object and kind order.
std::expected<MergedSections, std::string> merge_sections(const std::vector<InputObject>& objects);

// Patches every relocation of every object, in object and list order, into `merged`; returns the
// number applied.
std::expected<std::uint64_t, std::string> apply_relocations(
    const std::vector<InputObject>& objects, MergedSections& merged,
    const std::map<std::string, std::uint64_t>& synthetic,
    const std::map<std::string, GlobalDefinition>& globals, const std::array<std::uint64_t, 4>& bases);

// Links `inputs` for `target` with the sections at `bases` (text, rodata, data, BSS). A reader's
// failure names its input after the code ("{code}: {input}: ..."), a member's as
// "{archive}({member})", an archive reader's after the diagnostic's category. Archive members are pulled
// as archive_selection describes, in time near linear in the members. A defined symbol whose
// value and size pass the end of its own object's section fails with "E_LINK64_SYMBOL: {object}:
// linked symbol '{name}' exceeds {section} bounds".
std::expected<LinkedSections, std::string> link_objects_with_image_start(
    std::span<const LinkInput> inputs, const quarn_native::target::TargetSpec& target,
    const std::array<std::uint64_t, 4>& bases, const std::string& entry,
    std::optional<std::uint64_t> image_start);

}  // namespace quarn_native::linker64
