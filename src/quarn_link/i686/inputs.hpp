// The inputs of an i686 link: name checks, reading of objects (with the fallback to objects
// made by other toolchains) and archives, and the selection of archive members by need.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_link/i686/link_types.hpp"
#include "quarn_object/archive/archive.hpp"

namespace quarn_native::linker {

// The last non-empty piece of `name` split at "/" and "\\". Fails for a name holding a zero
// byte, a name without any non-empty piece, and a leaf "." or "..".
std::expected<std::string, Diagnostic> input_leaf_name(std::string_view name);

// One member of a read archive: its name and contents.
using ArchiveMemberBytes = archive::ArchiveMember;

// The readers an input is handed to besides the canonical object reader.
struct InputReaders {
    std::function<std::expected<object::ObjectImage, Diagnostic>(std::span<const std::uint8_t>)> foreign_object;
    std::function<std::expected<std::vector<ArchiveMemberBytes>, Diagnostic>(std::span<const std::uint8_t>)> archive;
};

// The readers of a real link: the foreign ELF32 reader for objects made by other toolchains and
// the static-archive reader.
InputReaders standard_input_readers();

// The canonical reader, then, only when it refuses the bytes as an invalid object, the foreign
// reader. When both fail, bytes containing ".quarn." report the canonical reader's diagnostic and
// other bytes the foreign reader's.
std::expected<object::ObjectImage, Diagnostic> parse_input_object_with(std::span<const std::uint8_t> bytes,
                                                                       const InputReaders& readers);
std::expected<object::ObjectImage, Diagnostic> parse_input_object(std::span<const std::uint8_t> bytes);

// An archive after reading: its leaf name and its members, sorted by name.
struct ArchiveRecord {
    std::string leaf;
    std::vector<ParsedInput> members;
};

// The direct objects in their order, then the archive members pulled in by need from `entry`
// in selection order. Archives are taken in leaf-name order and members in name order; at each
// step the first member (by archive, then member position) defining a global name that is
// referenced and not yet defined is selected.
std::vector<ParsedInput> select_archive_members(std::vector<ParsedInput> direct, std::vector<ArchiveRecord> archives,
                                                std::string_view entry);

// Reads every input in order and selects archive members from `entry`.
std::expected<std::vector<ParsedInput>, Diagnostic> parse_inputs_and_archives_with(std::span<const LinkInput> inputs,
                                                                                   std::string_view entry,
                                                                                   const InputReaders& readers);
std::expected<std::vector<ParsedInput>, Diagnostic> parse_inputs_and_archives(std::span<const LinkInput> inputs,
                                                                              std::string_view entry);

}  // namespace quarn_native::linker
