/*
 * Turns named byte buffers into the list of parsed objects that a link works on. Each buffer's
 * leading bytes decide whether it is read as an archive or as a single object, and objects go
 * through the canonical reader with the foreign reader as fallback. Every archive member is parsed
 * before selection, so a broken member fails the link even if nothing needs it.
 * select_archive_members then keeps the direct objects and moves in the members chosen from the
 * entry symbol. The readers are passed in as functions, and the plain variants supply the standard
 * ones.
 */
#include "quarn_link/i686/inputs.hpp"

#include <algorithm>
#include <utility>

#include "quarn_link/archive_selection.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/foreign/external_elf.hpp"
#include "support/text.hpp"

namespace quarn_native::linker {
namespace {

using object::ObjectImage;
using object::SymbolBinding;
using quarn_support::escape_controls;

// The eight bytes that open a Unix ar archive.
constexpr std::string_view kArchiveMagic = "!<arch>\n";

// The length test must come first, because std::equal is given no end for the input and would read
// past a short buffer. Short or empty input counts as an object and is left to the object readers.
bool is_archive(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kArchiveMagic.size()) return false;
    return std::equal(kArchiveMagic.begin(), kArchiveMagic.end(), bytes.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// Scans the raw bytes, since it is used when no reader could make sense of the structure. It only
// influences which diagnostic is reported.
bool contains_metadata_marker(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kMarker = ".quarn.";
    return std::search(bytes.begin(), bytes.end(), kMarker.begin(), kMarker.end(), [](std::uint8_t b, char c) {
               return b == static_cast<std::uint8_t>(c);
           }) != bytes.end();
}

// Prefixing the archive keeps equally named members of different archives apart. Only dots of the
// archive part change: libx.a and b.o give libx_a__b.o.
std::string member_name(std::string_view archive_leaf, std::string_view member) {
    std::string name(archive_leaf);
    std::replace(name.begin(), name.end(), '.', '_');
    return name + "__" + std::string(member);
}

archive_selection::GlobalNames global_names(const ObjectImage& image) {
    archive_selection::GlobalNames names;
    for (const auto& symbol : image.symbols) {
        // Symbols with another binding are left out, so they neither pull in a member nor satisfy
        // a reference during selection.
        if (symbol.binding != SymbolBinding::Global) continue;
        (std::holds_alternative<object::Defined>(symbol.definition) ? names.defined : names.undefined)
            .push_back(symbol.name);
    }
    return names;
}

}  // namespace

// Directories are dropped, so a/x.o and b/x.o both become x.o. For "dir\\a.o/" the pieces are dir
// and a.o, and the trailing separator adds nothing, leaving a.o.
std::expected<std::string, Diagnostic> input_leaf_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::Link, "linker input name contains NUL"));
    }
    std::string copy(name);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    // rest and leaf are views into copy, which must stay unmodified while they are in use; the
    // result is returned as a new string.
    std::string_view rest = copy;
    std::string_view leaf;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) leaf = piece;
        // On the last piece slash is npos, and npos + 1 wraps to 0. Without this exit nothing
        // would be removed and the loop would not end.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (leaf.empty()) return std::unexpected(Diagnostic::make(DiagnosticCategory::Link, "linker input name is empty"));
    if (leaf == "." || leaf == "..") {
        return std::unexpected(
            Diagnostic::make(DiagnosticCategory::Link, "linker input name has no stable leaf component"));
    }
    return std::string(leaf);
}

std::expected<ObjectImage, Diagnostic> parse_input_object_with(std::span<const std::uint8_t> bytes,
                                                               const InputReaders& readers) {
    auto canonical = object::parse_relocatable(bytes);
    if (canonical) return canonical;
    // Another category means the failure is not about the object's form, so it is returned without
    // trying the foreign reader.
    if (canonical.error().category != DiagnosticCategory::InvalidObject) return canonical;
    auto foreign = readers.foreign_object(bytes);
    if (foreign) return foreign;
    // Looked at only after both readers failed; an object with the marker that the foreign reader
    // accepts is still used.
    if (contains_metadata_marker(bytes)) return canonical;
    return foreign;
}

std::vector<ParsedInput> select_archive_members(std::vector<ParsedInput> direct, std::vector<ArchiveRecord> archives,
                                                std::string_view entry) {
    // Sorting makes the selection independent of the order in which archives were given. Archives
    // with equal leaf names keep their given order. It has to happen before positions are
    // computed, since they index the sorted vectors.
    std::stable_sort(archives.begin(), archives.end(),
                     [](const ArchiveRecord& a, const ArchiveRecord& b) { return a.leaf < b.leaf; });
    for (ArchiveRecord& archive : archives) {
        std::stable_sort(archive.members.begin(), archive.members.end(),
                         [](const ParsedInput& a, const ParsedInput& b) { return a.name < b.name; });
    }
    std::vector<archive_selection::MemberPosition> order;
    {
        std::vector<archive_selection::GlobalNames> direct_names;
        direct_names.reserve(direct.size());
        for (const ParsedInput& object : direct) direct_names.push_back(global_names(object.object));
        // Built with the same indexes as archives and members, so a returned position can be
        // applied directly to them.
        std::vector<std::vector<archive_selection::GlobalNames>> member_names(archives.size());
        for (std::size_t a = 0; a < archives.size(); ++a) {
            for (const ParsedInput& member : archives[a].members) member_names[a].push_back(global_names(member.object));
        }
        order = archive_selection::select_members(direct_names, member_names, entry);
    }
    std::vector<ParsedInput> result = std::move(direct);
    result.reserve(result.size() + order.size());
    // Moves the object out of its archive, so a position may occur only once in order. Members not
    // selected are discarded with the archives.
    for (const auto& [a, m] : order) result.push_back(std::move(archives[a].members[m]));
    return result;
}

// Stops at the first input that fails, in the given order. An archive without members is accepted
// and contributes nothing.
std::expected<std::vector<ParsedInput>, Diagnostic> parse_inputs_and_archives_with(std::span<const LinkInput> inputs,
                                                                                   std::string_view entry,
                                                                                   const InputReaders& readers) {
    std::vector<ParsedInput> direct;
    std::vector<ArchiveRecord> archives;
    for (const LinkInput& input : inputs) {
        auto leaf = input_leaf_name(input.name);
        if (!leaf) return std::unexpected(leaf.error());
        if (!is_archive(input.bytes)) {
            auto image = parse_input_object_with(input.bytes, readers);
            if (!image) {
                Diagnostic error = std::move(image.error());
                // A path already set by the reader is kept; the leaf name is only a fallback.
                if (!error.path) error = std::move(error).with_path(escape_controls(*leaf));
                return std::unexpected(std::move(error));
            }
            direct.push_back(ParsedInput{*leaf, std::move(*image)});
            continue;
        }
        auto members = readers.archive(input.bytes);
        if (!members) {
            Diagnostic error = std::move(members.error());
            if (!error.path) error = std::move(error).with_path(escape_controls(*leaf));
            return std::unexpected(std::move(error));
        }
        ArchiveRecord record{*leaf, {}};
        for (const ArchiveMemberBytes& member : *members) {
            auto image = parse_input_object_with(member.bytes, readers);
            if (!image) {
                // For a member the path is always replaced, so that the message names both the
                // archive and the member, as in libx.a(b.o).
                return std::unexpected(std::move(image.error())
                                           .with_path(escape_controls(*leaf) + "(" + quarn_support::quoted_text(member.name) + ")"));
            }
            record.members.push_back(ParsedInput{member_name(*leaf, member.name), std::move(*image)});
        }
        // All names here share the same archive prefix, so this order is the order of the member
        // names.
        std::stable_sort(record.members.begin(), record.members.end(),
                         [](const ParsedInput& a, const ParsedInput& b) { return a.name < b.name; });
        archives.push_back(std::move(record));
    }
    return select_archive_members(std::move(direct), std::move(archives), entry);
}

InputReaders standard_input_readers() {
    return InputReaders{external_elf::parse_external_i386_object, archive::parse_archive};
}

// Expects a single object: archive bytes are not recognised here and go to the object readers as
// they are.
std::expected<ObjectImage, Diagnostic> parse_input_object(std::span<const std::uint8_t> bytes) {
    return parse_input_object_with(bytes, standard_input_readers());
}

std::expected<std::vector<ParsedInput>, Diagnostic> parse_inputs_and_archives(std::span<const LinkInput> inputs,
                                                                              std::string_view entry) {
    return parse_inputs_and_archives_with(inputs, entry, standard_input_readers());
}

}  // namespace quarn_native::linker
