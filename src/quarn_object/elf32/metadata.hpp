// The metadata sections of an i686 object: each mirrors one kind of marker symbol
// ("__quarn_task:use:worker", ...) as a magic, the bytes 00 01 00, and the distinct marker names
// in byte-wise order, each followed by a line feed. Builders render a section from the symbols;
// validators check a section found in a file against the symbols found beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_object/elf32/object.hpp"

namespace quarn_native::object {

// The six kinds, in the order the writer builds them and places their sections.
enum class MetadataKind : std::uint8_t { Interrupts, Entry, Tasks, Profile, Generics, Drop };

inline constexpr MetadataKind kMetadataKinds[] = {MetadataKind::Interrupts, MetadataKind::Entry,
                                                  MetadataKind::Tasks,      MetadataKind::Profile,
                                                  MetadataKind::Generics,   MetadataKind::Drop};

// ".quarn.tasks" and the like.
std::string_view metadata_section_name(MetadataKind kind);
// "__quarn_task:" and the like: a symbol whose name begins with it is a marker of the kind.
std::string_view metadata_marker_prefix(MetadataKind kind);
// Interrupts and entry sections are always written; the others only when a marker exists.
bool metadata_always_written(MetadataKind kind);
bool has_metadata_markers(std::span<const ObjectSymbol> symbols, MetadataKind kind);

using MetadataBytes = std::expected<std::vector<std::uint8_t>, Diagnostic>;

MetadataBytes build_interrupt_metadata(std::span<const ObjectSymbol> symbols);
MetadataBytes build_entry_metadata(std::span<const ObjectSymbol> symbols);
MetadataBytes build_task_metadata(std::span<const ObjectSymbol> symbols);
MetadataBytes build_profile_metadata(std::span<const ObjectSymbol> symbols);
MetadataBytes build_generic_metadata(std::span<const ObjectSymbol> symbols);
MetadataBytes build_drop_metadata(std::span<const ObjectSymbol> symbols);
MetadataBytes build_metadata(MetadataKind kind, std::span<const ObjectSymbol> symbols);

using MetadataCheck = std::expected<void, Diagnostic>;

MetadataCheck validate_interrupt_metadata(std::span<const std::uint8_t> content,
                                          std::span<const ObjectSymbol> symbols);
MetadataCheck validate_entry_metadata(std::span<const std::uint8_t> content,
                                      std::span<const ObjectSymbol> symbols);
MetadataCheck validate_task_metadata(std::span<const std::uint8_t> content,
                                     std::span<const ObjectSymbol> symbols);
MetadataCheck validate_profile_metadata(std::span<const std::uint8_t> content,
                                        std::span<const ObjectSymbol> symbols);
MetadataCheck validate_generic_metadata(std::span<const std::uint8_t> content,
                                        std::span<const ObjectSymbol> symbols);
// Also: every drop marker of arity 0 names a function defined in this object.
MetadataCheck validate_drop_metadata(std::span<const std::uint8_t> content,
                                     std::span<const ObjectSymbol> symbols);
MetadataCheck validate_metadata(MetadataKind kind, std::span<const std::uint8_t> content,
                                std::span<const ObjectSymbol> symbols);

}  // namespace quarn_native::object
