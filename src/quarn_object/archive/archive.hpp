// Static archives in the GNU `ar` form with a "/" symbol index.
//
// write_archive produces exactly one byte form for a set of members: fixed header texts, members
// in name order after the index, index entries in name order. Every member must be an object one
// of the toolchain's own readers accepts (i686 ELF32, x86-64 ELF64 or AMD64 COFF), all for the
// same target. parse_archive walks a file header by header, checks layout, padding, names and the
// symbol index, and returns the members sorted by name; it does not read the objects inside.
//
// Every failure is one Diagnostic of category InvalidObject (an i686 reader diagnostic is passed
// on unchanged by the writer).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_native/mir/diagnostics.hpp"

namespace quarn_native::archive {

using quarn_native::diagnostics::Diagnostic;

inline constexpr std::uint64_t kMaxArchiveBytes = 67108864;  // 64 MiB, writer and reader
inline constexpr std::size_t kMaxMembers = 65535;
inline constexpr std::size_t kHeaderBytes = 60;
inline constexpr std::string_view kMagic = "!<arch>\n";

struct ArchiveMember {
    std::string name;                 // 1 to 15 ASCII bytes, without the header's trailing "/"
    std::vector<std::uint8_t> bytes;  // the contents as stored, without the padding byte
    friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

// The archive of `members` (the caller's list is not changed).
std::expected<std::vector<std::uint8_t>, Diagnostic> write_archive(std::span<const ArchiveMember> members);

// The object members of an archive, sorted by name; the symbol index is checked and dropped.
std::expected<std::vector<ArchiveMember>, Diagnostic> parse_archive(std::span<const std::uint8_t> bytes);

// The steps, each failing with an InvalidObject diagnostic.

// Appends one header ("0" date, owner and group, "100644" mode), the data and, for odd data, 0x0A.
std::expected<void, Diagnostic> append_member(std::vector<std::uint8_t>& out, std::string_view header_name,
                                              std::span<const std::uint8_t> data);
// The field as text trimmed of blanks at both ends; "archive {field_name} is not ASCII" otherwise.
std::expected<std::string, Diagnostic> ascii_field(std::span<const std::uint8_t> field,
                                                   std::string_view field_name);
// The size field: an optional "+" and one or more decimal digits after trimming.
std::expected<std::uint64_t, Diagnostic> parse_decimal(std::span<const std::uint8_t> field);
// 1 to 15 ASCII bytes, none of NUL, tab, line feed, form feed, carriage return, space, "/", "\".
std::expected<void, Diagnostic> validate_name(std::string_view name);

struct MemberOffset {
    std::uint64_t offset = 0;  // of the member's header
    std::string name;          // trimmed header name, with its "/"
};
// (header offset, trimmed name) of every member that is not a symbol index.
std::expected<std::vector<MemberOffset>, Diagnostic> scan_member_offsets(std::span<const std::uint8_t> bytes);

// The member's indexed symbols: defined globals whose names do not begin with "__quarn_".
// Recognises the member's format, reads it with its reader and returns (target tag, names).
struct MemberSymbols {
    std::string tag;
    std::vector<std::string> names;
};
std::expected<MemberSymbols, Diagnostic> defined_global_symbols(std::span<const std::uint8_t> member);

}  // namespace quarn_native::archive
