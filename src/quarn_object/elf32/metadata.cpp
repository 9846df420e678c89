/*
 * Turns marker symbols into the bytes of a metadata section, and checks bytes found in a file by
 * rendering them again and comparing. In build_metadata, names are picked by prefix, sorted and
 * made distinct, and each must pass check_marker as it is appended after the header.
 * validate_metadata runs that same path over the symbols and compares the whole result with the
 * content, so the format is defined in one place. Drop metadata then gets one more pass,
 * validate_drop_functions, which ties markers to functions in the symbol list. The first failure
 * ends the work and comes back as a Diagnostic.
 */
#include "quarn_object/elf32/metadata.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>

#include "support/text.hpp"

namespace quarn_native::object {
namespace {

struct KindInfo {
    std::string_view section;
    std::string_view magic;
    std::string_view prefix;
};

// Indexed by the numeric value of MetadataKind, so the rows must stay in the order of its
// enumerators. Each magic is 8 characters long, which the size computed in build_metadata counts
// on.
constexpr std::array<KindInfo, 6> kKinds = {{
    {".quarn.interrupts", "QUARNINT", "__quarn_interrupt:"},
    {".quarn.entry", "QUARNENT", "__quarn_entry:"},
    {".quarn.tasks", "QUARNTSK", "__quarn_task:"},
    {".quarn.profile", "QUARNPRO", "__quarn_profile:"},
    {".quarn.generics", "QUARNGEN", "__quarn_generic:"},
    {".quarn.drop", "QUARNDRP", "__quarn_drop:"},
}};

// at() throws std::out_of_range for a value outside the table, but it cannot notice two rows that
// were swapped.
const KindInfo& info(MetadataKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

std::unexpected<Diagnostic> fail(DiagnosticCategory category, std::string message) {
    return std::unexpected(Diagnostic::make(category, message));
}

// Every byte below 0x80 and none a line feed.
bool is_record_ascii(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the comparison
        // without this cast. A line feed is refused because it ends a record: inside a name it
        // would split one marker into two.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte != 0x0A;
    });
}

// Digits are accepted in first place too, so "9a" passes; the empty text does not.
bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// One or more decimal digits after an optional "+", at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Just one sign is dropped: "+7" gives 7, while "+" and "++7" give nothing. Leading zeros are
    // allowed, so "007" is also 7.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so value is at most 4294967295 before the next multiplication
        // and the 64-bit sum cannot wrap, however long the text is.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The text split at every ":": the first four fields and the count of all of them.
struct Fields {
    // Views into the text that was split, valid only as long as that text is.
    std::array<std::string_view, 4> field;
    // Goes on counting past the four stored fields, which lets callers refuse a text with a fifth
    // one.
    std::size_t count = 0;
};

// An empty text counts as one empty field, and a trailing ":" adds another: "a:b" gives 2 and
// "a:b:" gives 3.
Fields split_fields(std::string_view text) {
    Fields fields;
    while (true) {
        const std::size_t colon = text.find(':');
        // For the last field colon is npos, and substr then takes everything that remains.
        if (fields.count < fields.field.size()) fields.field[fields.count] = text.substr(0, colon);
        ++fields.count;
        if (colon == std::string_view::npos) return fields;
        text.remove_prefix(colon + 1);
    }
}

// KIND:NAME:N1:N2 of a generic instance; TYPE:FUNCTION:N:ARITY of a drop function.
bool is_generic_rest(std::string_view rest) {
    // "fn:max:0:2" passes, "fn:max:0" has only three fields and fails. The numbers are tested for
    // being present, not for being nonzero, so a 0 is accepted.
    const auto [f, count] = split_fields(rest);
    return count == 4 && (f[0] == "type" || f[0] == "fn") && is_identifier(f[1]) && parse_u32(f[2]) &&
           parse_u32(f[3]);
}

bool is_drop_rest(std::string_view rest) {
    const auto [f, count] = split_fields(rest);
    return count == 4 && is_identifier(f[0]) && is_identifier(f[1]) && parse_u32(f[2]) && parse_u32(f[3]);
}

bool is_task_rest(std::string_view rest) {
    if (rest == "trampoline") return true;
    // Both tags are 4 characters long, so a size of at least 5 demands a name after them: "use:"
    // fails and "use:worker" passes. The name need not be an identifier; here it only may not hold
    // another ":".
    if (rest.size() < 5 || !(rest.starts_with("def:") || rest.starts_with("use:"))) return false;
    return rest.substr(4).find(':') == std::string_view::npos;
}

// The kind's grammar for one marker name; the message of its first failure.
std::expected<void, Diagnostic> check_marker(MetadataKind kind, std::string_view name) {
    const std::string_view prefix = info(kind).prefix;
    switch (kind) {
    case MetadataKind::Interrupts:
        // The prefix is not tested here, since build_metadata selects names by it; beyond that,
        // this kind asks only for ASCII without a line feed.
        if (!is_record_ascii(name)) {
            return fail(DiagnosticCategory::Object, "interrupt metadata symbol is not canonical ASCII");
        }
        return {};
    case MetadataKind::Entry:
        // The whole name is compared, so these two spellings are the complete set of entry
        // markers.
        if (name != "__quarn_entry:legacy" && name != "__quarn_entry:multiboot_v1") {
            return fail(DiagnosticCategory::Object, "native entry metadata ABI is unsupported");
        }
        return {};
    case MetadataKind::Tasks:
        // Keeps the substr below in range, as it throws when the name is shorter than the prefix.
        // Names coming from build_metadata have already passed the same test.
        if (!name.starts_with(prefix)) return fail(DiagnosticCategory::Object, "task metadata prefix is missing");
        if (!is_task_rest(name.substr(prefix.size())) || !is_record_ascii(name)) {
            return fail(DiagnosticCategory::Object, "task metadata symbol is not canonical");
        }
        return {};
    case MetadataKind::Profile:
        if (name != "__quarn_profile:user") {
            return fail(DiagnosticCategory::Object, "object contains unsupported profile metadata");
        }
        return {};
    case MetadataKind::Generics:
        if (!name.starts_with(prefix)) {
            return fail(DiagnosticCategory::Object, "generic metadata prefix is missing");
        }
        if (!is_generic_rest(name.substr(prefix.size())) || !is_record_ascii(name)) {
            return fail(DiagnosticCategory::Object, "generic metadata symbol is not canonical");
        }
        return {};
    case MetadataKind::Drop:
        if (!name.starts_with(prefix)) return fail(DiagnosticCategory::Object, "drop metadata prefix is missing");
        if (!is_drop_rest(name.substr(prefix.size())) || !is_record_ascii(name)) {
            return fail(DiagnosticCategory::Object, "drop metadata symbol is not canonical");
        }
        return {};
    }
    // Each enumerator returns inside the switch, so only a value outside the enum gets here.
    return {};
}

// The drop markers of arity 0 name a function this object defines; the set of defined function
// names is built once, and only when such a marker exists.
MetadataCheck validate_drop_functions(std::span<const ObjectSymbol> symbols) {
    // Holds views into the symbols' own names, so the span must stay unchanged while the set is in
    // use.
    std::optional<std::unordered_set<std::string_view>> defined_functions;
    const std::string_view prefix = info(MetadataKind::Drop).prefix;
    for (const ObjectSymbol& symbol : symbols) {
        if (!symbol.name.starts_with(prefix)) continue;
        const auto [fields, count] = split_fields(std::string_view(symbol.name).substr(prefix.size()));
        // When called from validate_metadata, each marker has already passed is_drop_rest, so this
        // failure and the arity one below concern only input that skipped that check.
        if (count < 2) return fail(DiagnosticCategory::InvalidObject, "drop metadata function field is missing");
        const auto arity = count < 4 ? std::nullopt : parse_u32(fields[3]);
        if (!arity) return fail(DiagnosticCategory::InvalidObject, "drop metadata arity field is invalid");
        // "__quarn_drop:Node:free_node:0:0" needs a function free_node here; with a last field of
        // 1 the marker is skipped and the function may be absent.
        if (*arity != 0) continue;
        if (!defined_functions) {
            defined_functions.emplace();
            for (const ObjectSymbol& candidate : symbols) {
                // An undefined function symbol does not count, nor does a data object of the same
                // name.
                if (candidate.kind == SymbolKind::Function && std::holds_alternative<Defined>(candidate.definition)) {
                    defined_functions->insert(candidate.name);
                }
            }
        }
        if (!defined_functions->contains(fields[1])) {
            return fail(DiagnosticCategory::InvalidObject,
                        quarn_support::concat("drop metadata references missing function '",
                                              quarn_support::quoted_text(fields[1]), "'"));
        }
    }
    return {};
}

}  // namespace

std::string_view metadata_section_name(MetadataKind kind) { return info(kind).section; }
std::string_view metadata_marker_prefix(MetadataKind kind) { return info(kind).prefix; }

bool metadata_always_written(MetadataKind kind) {
    return kind == MetadataKind::Interrupts || kind == MetadataKind::Entry;
}

bool has_metadata_markers(std::span<const ObjectSymbol> symbols, MetadataKind kind) {
    const std::string_view prefix = info(kind).prefix;
    return std::any_of(symbols.begin(), symbols.end(),
                       [&](const ObjectSymbol& symbol) { return symbol.name.starts_with(prefix); });
}

MetadataBytes build_metadata(MetadataKind kind, std::span<const ObjectSymbol> symbols) {
    const KindInfo& kind_info = info(kind);
    // Views into symbol.name, so no text is copied before the output is written.
    std::vector<std::string_view> names;
    for (const ObjectSymbol& symbol : symbols) {
        if (symbol.name.starts_with(kind_info.prefix)) names.push_back(symbol.name);
    }
    // Markers of one binding arrive sorted from a canonical object.
    if (!std::is_sorted(names.begin(), names.end())) std::sort(names.begin(), names.end());
    // unique drops only neighbours that are equal, so it needs the sorted order from the step
    // before. A marker present under both bindings thus leaves one record.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Counted after duplicates are gone: the same entry marker twice is fine, while legacy beside
    // multiboot_v1 is a conflict.
    if (names.size() > 1 && kind == MetadataKind::Entry) {
        return fail(DiagnosticCategory::Object, "object contains conflicting native entry metadata");
    }
    if (names.size() > 1 && kind == MetadataKind::Profile) {
        return fail(DiagnosticCategory::Object, "object contains unsupported profile metadata");
    }
    // 8 bytes of magic plus the 3 bytes after it; each name adds its length and a line feed. The
    // lone marker "__quarn_profile:user" has 20 characters, giving 11 + 20 + 1 = 32. With no
    // markers the section is just these 11 bytes.
    std::size_t size = 11;
    for (const std::string_view name : names) size += name.size() + 1;
    std::vector<std::uint8_t> out;
    out.reserve(size);
    out.insert(out.end(), kind_info.magic.begin(), kind_info.magic.end());
    out.insert(out.end(), {0x00, 0x01, 0x00});
    for (const std::string_view name : names) {
        // Names are checked in sorted order, so with several bad markers the report is about the
        // first in byte order, not the first in the symbol list.
        if (auto checked = check_marker(kind, name); !checked) return std::unexpected(checked.error());
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0x0A);
    }
    return out;
}

// The six functions from here on only fix the kind; the work is in build_metadata.
MetadataBytes build_interrupt_metadata(std::span<const ObjectSymbol> symbols) {
    return build_metadata(MetadataKind::Interrupts, symbols);
}
MetadataBytes build_entry_metadata(std::span<const ObjectSymbol> symbols) {
    return build_metadata(MetadataKind::Entry, symbols);
}
MetadataBytes build_task_metadata(std::span<const ObjectSymbol> symbols) {
    return build_metadata(MetadataKind::Tasks, symbols);
}
MetadataBytes build_profile_metadata(std::span<const ObjectSymbol> symbols) {
    return build_metadata(MetadataKind::Profile, symbols);
}
MetadataBytes build_generic_metadata(std::span<const ObjectSymbol> symbols) {
    return build_metadata(MetadataKind::Generics, symbols);
}
MetadataBytes build_drop_metadata(std::span<const ObjectSymbol> symbols) {
    return build_metadata(MetadataKind::Drop, symbols);
}

MetadataCheck validate_metadata(MetadataKind kind, std::span<const std::uint8_t> content,
                                std::span<const ObjectSymbol> symbols) {
    const auto built = build_metadata(kind, symbols);
    // Bad markers among the symbols are reported with their own message, before the content is
    // looked at.
    if (!built) return std::unexpected(built.error());
    // Equality covers length, order and each byte, so a missing record, an extra one or a trailing
    // byte is refused.
    if (!std::ranges::equal(*built, content)) {
        return fail(DiagnosticCategory::InvalidObject,
                    quarn_support::concat("non-canonical ", info(kind).section, " metadata does not match symbols"));
    }
    // Runs only once the bytes match, so a content mismatch is reported ahead of a missing
    // function.
    if (kind == MetadataKind::Drop) return validate_drop_functions(symbols);
    return {};
}

MetadataCheck validate_interrupt_metadata(std::span<const std::uint8_t> content,
                                          std::span<const ObjectSymbol> symbols) {
    return validate_metadata(MetadataKind::Interrupts, content, symbols);
}
MetadataCheck validate_entry_metadata(std::span<const std::uint8_t> content,
                                      std::span<const ObjectSymbol> symbols) {
    return validate_metadata(MetadataKind::Entry, content, symbols);
}
MetadataCheck validate_task_metadata(std::span<const std::uint8_t> content,
                                     std::span<const ObjectSymbol> symbols) {
    return validate_metadata(MetadataKind::Tasks, content, symbols);
}
MetadataCheck validate_profile_metadata(std::span<const std::uint8_t> content,
                                        std::span<const ObjectSymbol> symbols) {
    return validate_metadata(MetadataKind::Profile, content, symbols);
}
MetadataCheck validate_generic_metadata(std::span<const std::uint8_t> content,
                                        std::span<const ObjectSymbol> symbols) {
    return validate_metadata(MetadataKind::Generics, content, symbols);
}
MetadataCheck validate_drop_metadata(std::span<const std::uint8_t> content,
                                     std::span<const ObjectSymbol> symbols) {
    return validate_metadata(MetadataKind::Drop, content, symbols);
}

}  // namespace quarn_native::object
