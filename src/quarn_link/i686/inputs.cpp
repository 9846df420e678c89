#include "quarn_link/i686/inputs.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/foreign/external_elf.hpp"
#include "support/text.hpp"

namespace quarn_native::linker {
namespace {

using object::ObjectImage;
using object::SymbolBinding;
using quarn_support::printable_name;

constexpr std::string_view kArchiveMagic = "!<arch>\n";

bool is_archive(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kArchiveMagic.size()) return false;
    return std::equal(kArchiveMagic.begin(), kArchiveMagic.end(), bytes.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

bool contains_metadata_marker(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kMarker = ".quarn.";
    return std::search(bytes.begin(), bytes.end(), kMarker.begin(), kMarker.end(), [](std::uint8_t b, char c) {
               return b == static_cast<std::uint8_t>(c);
           }) != bytes.end();
}

bool is_global_defined(const object::ObjectSymbol& symbol) {
    return symbol.binding == SymbolBinding::Global && std::holds_alternative<object::Defined>(symbol.definition);
}

std::string member_name(std::string_view archive_leaf, std::string_view member) {
    std::string name(archive_leaf);
    std::replace(name.begin(), name.end(), '.', '_');
    return name + "__" + std::string(member);
}

// The needed and defined names, kept across selection steps: both only grow, and a name is
// needed only while nothing defines it.
class SelectionState {
public:
    explicit SelectionState(std::string_view entry) { needed_candidates_.emplace(entry); }

    // Adds one object's globals; returns the names that became needed.
    std::vector<std::string> add(const ObjectImage& image) {
        for (const auto& symbol : image.symbols) {
            if (is_global_defined(symbol)) {
                defined_.insert(symbol.name);
                needed_.erase(symbol.name);
            }
        }
        std::vector<std::string> fresh;
        for (const auto& symbol : image.symbols) {
            if (symbol.binding != SymbolBinding::Global || std::holds_alternative<object::Defined>(symbol.definition)) {
                continue;
            }
            if (!defined_.contains(symbol.name) && needed_.insert(symbol.name).second) fresh.push_back(symbol.name);
        }
        return fresh;
    }

    // The entry, once the direct objects are in: needed unless they define it.
    std::vector<std::string> seed_entry() {
        std::vector<std::string> fresh;
        for (const std::string& name : needed_candidates_) {
            if (!defined_.contains(name) && needed_.insert(name).second) fresh.push_back(name);
        }
        return fresh;
    }

    bool needed(const std::string& name) const { return needed_.contains(name); }

private:
    std::set<std::string> needed_candidates_;
    std::set<std::string> needed_;
    std::set<std::string> defined_;
};

}  // namespace

std::expected<std::string, Diagnostic> input_leaf_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::Link, "linker input name contains NUL"));
    }
    std::string copy(name);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    std::string_view rest = copy;
    std::string_view leaf;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) leaf = piece;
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
    if (canonical.error().category != DiagnosticCategory::InvalidObject) return canonical;
    auto foreign = readers.foreign_object(bytes);
    if (foreign) return foreign;
    if (contains_metadata_marker(bytes)) return canonical;
    return foreign;
}

std::vector<ParsedInput> select_archive_members(std::vector<ParsedInput> direct, std::vector<ArchiveRecord> archives,
                                                std::string_view entry) {
    std::stable_sort(archives.begin(), archives.end(),
                     [](const ArchiveRecord& a, const ArchiveRecord& b) { return a.leaf < b.leaf; });
    for (ArchiveRecord& archive : archives) {
        std::stable_sort(archive.members.begin(), archive.members.end(),
                         [](const ParsedInput& a, const ParsedInput& b) { return a.name < b.name; });
    }
    using Position = std::pair<std::size_t, std::size_t>;
    // Every global name to the members defining it, each list in position order.
    std::map<std::string, std::vector<Position>, std::less<>> definers;
    for (std::size_t a = 0; a < archives.size(); ++a) {
        for (std::size_t m = 0; m < archives[a].members.size(); ++m) {
            for (const auto& symbol : archives[a].members[m].object.symbols) {
                if (!is_global_defined(symbol)) continue;
                auto& list = definers[symbol.name];
                if (list.empty() || list.back() != Position{a, m}) list.push_back({a, m});
            }
        }
    }
    std::set<Position> selected;
    std::set<Position> candidates;  // a superset of the unselected members defining a needed name
    const auto mark_needed = [&](const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const auto found = definers.find(name);
            if (found == definers.end()) continue;
            for (const Position& position : found->second) {
                if (!selected.contains(position)) candidates.insert(position);
            }
        }
    };

    SelectionState state(entry);
    std::vector<ParsedInput> result = std::move(direct);
    for (const ParsedInput& object : result) mark_needed(state.add(object.object));
    mark_needed(state.seed_entry());
    while (!candidates.empty()) {
        const Position position = *candidates.begin();
        candidates.erase(candidates.begin());
        const ParsedInput& member = archives[position.first].members[position.second];
        const bool wanted = std::any_of(member.object.symbols.begin(), member.object.symbols.end(),
                                        [&](const auto& symbol) { return is_global_defined(symbol) && state.needed(symbol.name); });
        if (!wanted) continue;
        selected.insert(position);
        result.push_back(member);
        mark_needed(state.add(member.object));
    }
    return result;
}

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
                if (!error.path) error = std::move(error).with_path(printable_name(*leaf));
                return std::unexpected(std::move(error));
            }
            direct.push_back(ParsedInput{*leaf, std::move(*image)});
            continue;
        }
        auto members = readers.archive(input.bytes);
        if (!members) {
            Diagnostic error = std::move(members.error());
            if (!error.path) error = std::move(error).with_path(printable_name(*leaf));
            return std::unexpected(std::move(error));
        }
        ArchiveRecord record{*leaf, {}};
        for (const ArchiveMemberBytes& member : *members) {
            auto image = parse_input_object_with(member.bytes, readers);
            if (!image) {
                return std::unexpected(std::move(image.error())
                                           .with_path(printable_name(*leaf) + "(" + printable_name(member.name) + ")"));
            }
            record.members.push_back(ParsedInput{member_name(*leaf, member.name), std::move(*image)});
        }
        std::stable_sort(record.members.begin(), record.members.end(),
                         [](const ParsedInput& a, const ParsedInput& b) { return a.name < b.name; });
        archives.push_back(std::move(record));
    }
    return select_archive_members(std::move(direct), std::move(archives), entry);
}

InputReaders standard_input_readers() {
    return InputReaders{external_elf::parse_external_i386_object, archive::parse_archive};
}

std::expected<ObjectImage, Diagnostic> parse_input_object(std::span<const std::uint8_t> bytes) {
    return parse_input_object_with(bytes, standard_input_readers());
}

std::expected<std::vector<ParsedInput>, Diagnostic> parse_inputs_and_archives(std::span<const LinkInput> inputs,
                                                                              std::string_view entry) {
    return parse_inputs_and_archives_with(inputs, entry, standard_input_readers());
}

}  // namespace quarn_native::linker
