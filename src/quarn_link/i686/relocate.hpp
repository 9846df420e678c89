// Relocation of an i686 link: the bootstrap stub's references to the stack top and the entry
// function, then every input relocation, patched into the merged sections in place once the
// section addresses are known. Each applied relocation adds one line to the link report.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quarn_link/i686/link_types.hpp"

namespace quarn_native::linker {

// Writes S + A (absolute) or S + A - P (PC-relative) as a little-endian u32 at `offset` of
// `bytes`, after checking that the value fits its field and that the field lies inside `bytes`.
std::expected<void, Diagnostic> apply_relocation_value(std::span<std::uint8_t> bytes, std::uint32_t offset,
                                                       bool pc_relative, std::uint32_t s, std::int32_t a,
                                                       std::uint32_t p, std::string_view symbol_name);

// Patches the stub: the stack-top immediate of kernel links, then the call to `entry`.
std::expected<void, Diagnostic> apply_bootstrap_relocations(MergedImage& image, const SectionAddresses& addresses,
                                                            const GlobalMap& globals,
                                                            std::span<const ParsedInput> inputs,
                                                            const PlacementMap& placements, std::string& report,
                                                            std::string_view entry);

// Patches every relocation of every input, in link order and, within an input, by (section,
// offset, kind, symbol index).
std::expected<void, Diagnostic> apply_input_relocations(MergedImage& image, const SectionAddresses& addresses,
                                                        const GlobalMap& globals, std::span<const ParsedInput> inputs,
                                                        const PlacementMap& placements, std::string& report);

}  // namespace quarn_native::linker
