// The x86-64 link, one pass per step:
//   inputs -> reading -> archive members -> target check -> interrupt metadata -> entry ABI
//   -> section merge -> symbol ranges -> global definitions -> synthetic symbols -> output
//   symbols -> entry -> relocation -> undefined references -> result.
#include "quarn_link/x86_64/linker.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>

#include "quarn_link/archive_selection.hpp"
#include "quarn_object/archive/archive.hpp"
#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/foreign/external_coff64.hpp"
#include "quarn_object/foreign/external_elf64.hpp"
#include "support/text.hpp"

namespace quarn_native::linker64 {
namespace {

using object64::Section;
using quarn_support::concat;
using quarn_support::quoted_path;
using quarn_support::quoted_text;
using Fail = std::unexpected<std::string>;

// merge_sections walks these kinds for every object and records a placement for each, so a kind
// left out here would have no placement to look up.
constexpr std::array<Section, 4> kKinds = {Section::Text, Section::Rodata, Section::Data, Section::Bss};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Returns true when the sum fits in 64 bits. On overflow it returns false and `out` holds the
// wrapped value, which callers must not use.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Callers pass triples written into this code, not user input, so a miss is a programming error
// and throws instead of returning a link error.
const quarn_native::target::TargetSpec& spec(std::string_view triple) {
    for (const auto& t : quarn_native::target::targets()) {
        if (t.triple == triple) return t;
    }
    throw std::logic_error("x86-64 linker: unknown fixed target");
}

// A member is identified by its index in `members` when it is selected and when it is moved out,
// so the list must not be reordered between those two steps.
struct Archive {
    std::string name;
    std::vector<InputObject> members;
};

// `text` ("{code}: {message}") with the input's name after its code: "{code}: {input}: {message}",
// so that a failure among many inputs says which one it was.
std::string naming_input(std::string_view input, std::string_view text) {
    const std::size_t colon = text.find(": ");
    // Without a ": " there is no code to keep in front, so the input name simply comes first.
    if (colon == std::string_view::npos) return concat(quoted_path(input), ": ", text);
    return concat(text.substr(0, colon + 2), quoted_path(input), ": ", text.substr(colon + 2));
}

// Steps 1 and 2: the plain objects in name order and the archives with every member read. Every
// failure names the input after its code (the archive reader's category stands for a code), and
// a member as "{archive}({member})".
std::expected<std::pair<std::vector<InputObject>, std::vector<Archive>>, std::string> read_inputs(
    std::span<const LinkInput> inputs, const quarn_native::target::TargetSpec& target) {
    if (inputs.empty()) return Fail(error("E_LINK64_INPUT", "link requires at least one object"));
    // Pointers are sorted so that no input bytes are copied. Working in name order makes the
    // object order, and with it the layout, independent of the order in which the caller listed
    // the inputs.
    std::vector<const LinkInput*> order;
    for (const LinkInput& input : inputs) order.push_back(&input);
    std::stable_sort(order.begin(), order.end(),
                     [](const LinkInput* a, const LinkInput* b) { return a->name < b->name; });
    // After the sort equal names are neighbours. The check runs before any input is parsed, so a
    // duplicate is reported ahead of a malformed object.
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (order[i - 1]->name == order[i]->name) {
            return Fail(error("E_LINK64_INPUT", "input names must be unique"));
        }
    }
    std::vector<InputObject> objects;
    std::vector<Archive> archives;
    for (const LinkInput* input : order) {
        const std::span<const std::uint8_t> bytes(input->bytes);
        // The size test must come first: this form of std::equal does not check the end of its
        // second range and would read past a very short input. An input that fails either test is
        // parsed as a plain object.
        if (bytes.size() >= 8 && std::equal(archive::kMagic.begin(), archive::kMagic.end(), bytes.begin())) {
            auto members = archive::parse_archive(bytes);
            if (!members) return Fail(naming_input(input->name, diagnostics::to_string(members.error())));
            Archive lib{input->name, {}};
            lib.members.reserve(members->size());
            for (const auto& member : *members) {
                auto object = parse_input_object(member.bytes, target);
                if (!object) {
                    // The member's whole error text, its own code included, becomes the message
                    // under E_LINK64_OBJECT. A plain object instead keeps its own code in front,
                    // through naming_input.
                    return Fail(error("E_LINK64_OBJECT", concat(quoted_path(input->name), "(",
                                                                quoted_text(member.name), "): ",
                                                                object.error())));
                }
                // The name is stored unescaped; messages that show it later pass it through
                // quoted_path.
                object->name = concat(input->name, "(", member.name, ")");
                lib.members.push_back(std::move(*object));
            }
            // Member names, unlike input names, may repeat within an archive. The stable sort
            // keeps such members in archive order, so the result stays deterministic.
            std::stable_sort(lib.members.begin(), lib.members.end(),
                             [](const InputObject& a, const InputObject& b) { return a.name < b.name; });
            archives.push_back(std::move(lib));
        } else {
            auto object = parse_input_object(bytes, target);
            if (!object) return Fail(naming_input(input->name, object.error()));
            object->name = input->name;
            objects.push_back(std::move(*object));
        }
    }
    std::stable_sort(archives.begin(), archives.end(),
                     [](const Archive& a, const Archive& b) { return a.name < b.name; });
    return std::pair{std::move(objects), std::move(archives)};
}

// Splits an object's global symbols into those it offers and those it needs. Local symbols are
// skipped, since they can neither satisfy nor cause a pull from another object.
archive_selection::GlobalNames global_names(const InputObject& object) {
    archive_selection::GlobalNames names;
    for (const auto& symbol : object.object.symbols) {
        if (symbol.binding != object64::SymbolBinding::Global) continue;
        (symbol.definition ? names.defined : names.undefined).push_back(symbol.name);
    }
    return names;
}

// Step 3: the members pulled by need, appended in the order they are pulled; the others are
// dropped with the archives.
void pull_members(std::vector<InputObject>& objects, std::vector<Archive>& archives, const std::string& entry) {
    std::vector<archive_selection::MemberPosition> order;
    {
        // The name lists are confined to this block, so they are gone before the members they were
        // built from are moved. All lists must be complete before selection, because pulling one
        // member can create a need that another archive meets.
        std::vector<archive_selection::GlobalNames> direct;
        direct.reserve(objects.size());
        for (const InputObject& object : objects) direct.push_back(global_names(object));
        std::vector<std::vector<archive_selection::GlobalNames>> members(archives.size());
        for (std::size_t a = 0; a < archives.size(); ++a) {
            members[a].reserve(archives[a].members.size());
            for (const InputObject& member : archives[a].members) members[a].push_back(global_names(member));
        }
        order = archive_selection::select_members(direct, members, entry);
    }
    objects.reserve(objects.size() + order.size());
    // Each position is an archive index and a member index into the sorted lists. The move leaves
    // a hollow object behind, so a position must not occur twice, and the caller clears the
    // archives straight afterwards.
    for (const auto& [a, m] : order) objects.push_back(std::move(archives[a].members[m]));
}

// After the prefix a marker reads either def:{class}:{name} or use:{vector}:{class}:{name}. The
// link takes all its knowledge of handlers from these symbol names.
constexpr std::string_view kInterruptPrefix = "__quarn_interrupt:";

// Empty parts are kept: "a::b" gives "a", "" and "b", and empty text gives one empty part. A
// handler name containing the separator therefore raises the part count and the marker is rejected
// as malformed. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Accepts decimal 0 to 255 with one optional leading plus sign; "+14" and "014" both give 14,
// while "+" alone and "256" give nothing.
std::optional<std::uint8_t> parse_vector(std::string_view text) {
    if (text.starts_with("+")) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after every digit keeps `value` at or below 255 * 10 + 9 = 2559, so a long run
        // of digits cannot overflow it.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// The mask has bits 8, 10 to 14 and 17 set, so vector 14 gives true and vector 3 gives false. The
// bound also keeps the shift count below the width of the mask; a vector such as 128 would
// otherwise make the shift undefined.
bool pushes_error_code(unsigned vector) { return vector < 18 && ((0x27d00u >> vector) & 1u) != 0; }

// Step 5: the interrupt marker symbols are well formed and every use has its definition.
std::expected<void, std::string> check_interrupt_metadata(const std::vector<InputObject>& objects) {
    // The key is class and name together, so a use matches only a definition of the same class.
    // The same handler name under two classes counts as two definitions.
    std::set<std::pair<std::string, std::string>> definitions;
    struct Use {
        std::string handler_class, name;
        unsigned vector;
    };
    // Uses are collected first and matched after all objects have been scanned, so a use may come
    // before its definition or sit in a different object.
    std::vector<Use> uses;
    for (const InputObject& object : objects) {
        for (const auto& symbol : object.object.symbols) {
            if (!symbol.name.starts_with(kInterruptPrefix)) continue;
            const std::string shown = quoted_text(symbol.name);
            // A marker must be a defined local function. Being local keeps it out of the global
            // table, so markers in different objects cannot clash there as duplicate symbols.
            if (symbol.binding != object64::SymbolBinding::Local ||
                symbol.kind != object64::SymbolKind::Function || !symbol.definition) {
                return Fail(error("E_LINK64_INTERRUPT_METADATA",
                                  concat("invalid interrupt metadata symbol '", shown, "'")));
            }
            const auto parts = split(std::string_view(symbol.name).substr(kInterruptPrefix.size()), ':');
            const auto malformed = [&] {
                return Fail(error("E_LINK64_INTERRUPT_METADATA",
                                  concat("malformed interrupt metadata symbol '", shown, "'")));
            };
            if (parts.size() == 3 && parts[0] == "def") {
                if (!valid_interrupt_class(parts[1]) || parts[2].empty()) return malformed();
                if (!definitions.emplace(std::string(parts[1]), std::string(parts[2])).second) {
                    return Fail(error("E_LINK64_INTERRUPT_DUPLICATE",
                                      concat("duplicate interrupt definition metadata for ",
                                             quoted_text(parts[2]))));
                }
            } else if (parts.size() == 4 && parts[0] == "use") {
                if (!valid_interrupt_class(parts[2]) || parts[3].empty()) return malformed();
                const auto vector = parse_vector(parts[1]);
                if (!vector) {
                    return Fail(error("E_LINK64_INTERRUPT_METADATA",
                                      concat("invalid interrupt vector metadata '", shown, "'")));
                }
                const bool with_code = parts[2].starts_with("error_code");
                const bool ring3 = parts[2].ends_with(",cpl3_transition");
                // The class must agree with the vector in both directions: vector 14 needs a class
                // starting with error_code, and vector 3 refuses one. Vector 128 must in addition
                // carry the cpl3_transition suffix; for other vectors the suffix is not checked
                // here.
                if (with_code != pushes_error_code(*vector) || (*vector == 128 && !ring3)) {
                    return Fail(error("E_LINK64_INTERRUPT_CLASS",
                                      concat("interrupt vector ", unsigned{*vector}, " is incompatible with ",
                                             parts[2], " handler '", quoted_text(parts[3]), "'")));
                }
                uses.push_back({std::string(parts[2]), std::string(parts[3]), *vector});
            } else {
                return malformed();
            }
        }
    }
    for (const Use& use : uses) {
        if (!definitions.contains({use.handler_class, use.name})) {
            return Fail(error("E_LINK64_INTERRUPT_UNDEFINED",
                              concat("interrupt vector ", use.vector, " references ", use.handler_class,
                                     " handler '", quoted_text(use.name), "' without matching metadata")));
        }
    }
    return {};
}

// Turns a place inside one object's section into an absolute address: section base + the object's
// placement + value. With base 0x1000, placement 0x40 and value 8 the result is 0x1048.
std::expected<std::uint64_t, std::string> address_of(const std::array<std::uint64_t, 4>& bases,
                                                     const Placements& placements, std::uint64_t object,
                                                     Section section, std::uint64_t value) {
    std::uint64_t partial = 0;
    std::uint64_t address = 0;
    // The lookup with `at` relies on merge_sections having stored a placement for every object and
    // kind, even for sections the object lacks. `bases` is indexed by the numeric value of
    // Section; the link step also reads bases[2] for data and bases[3] for BSS directly, so the
    // enum order must stay in step.
    if (!add(bases[static_cast<std::size_t>(section)], placements.at({object, section}), partial) ||
        !add(partial, value, address)) {
        return Fail(error("E_LINK64_OVERFLOW", "symbol address overflows"));
    }
    return address;
}

std::string_view section_name(Section section) {
    switch (section) {
        case Section::Text: return ".text";
        case Section::Rodata: return ".rodata";
        case Section::Data: return ".data";
        case Section::Bss: return ".bss";
    }
    throw std::logic_error("x86-64 linker: unknown section kind");
}

// Every defined symbol's range (value and size) lies inside its own object's section, so no
// symbol the link publishes, calls or patches with points past what its object placed.
std::expected<void, std::string> check_symbol_ranges(const std::vector<InputObject>& objects) {
    for (const InputObject& object : objects) {
        for (const auto& symbol : object.object.symbols) {
            if (!symbol.definition) continue;
            const auto section = object.object.sections.find(symbol.definition->section);
            // A section the object lacks counts as 0 bytes, so only a symbol with value 0 and size
            // 0 may refer to it.
            const std::uint64_t size = section == object.object.sections.end() ? 0 : section->second.size();
            std::uint64_t end = 0;
            // `end` may equal the section size, which allows an end label. In a 16-byte section,
            // value 12 with size 4 passes and value 12 with size 5 fails.
            if (!add(symbol.definition->value, symbol.size, end) || end > size) {
                return Fail(error("E_LINK64_SYMBOL",
                                  concat(quoted_path(object.name), ": linked symbol '", quoted_text(symbol.name),
                                         "' exceeds ", section_name(symbol.definition->section), " bounds")));
            }
        }
    }
    return {};
}

// The largest section of any one object (the first such object on a tie): with BSS, or only
// among the sections that take file bytes.
InputSection largest_input_section(const std::vector<InputObject>& objects, bool with_bss) {
    // Sizes are taken from the input objects, so they include neither merge padding nor the
    // _fltused word that the link may add. Only a strictly larger section replaces the current
    // one.
    InputSection largest;
    for (const InputObject& object : objects) {
        for (const auto& [kind, section] : object.object.sections) {
            if (!with_bss && kind == Section::Bss) continue;
            if (section.size() > largest.size) largest = InputSection{object.name, section.size(), kind};
        }
    }
    return largest;
}

}  // namespace

// Picks the reader by link target and turns to a foreign reader only after this toolchain's own
// reader has failed. The object's target is recorded but not compared here. The link compares it
// after member selection, so an archive member for another target does no harm unless it is
// pulled.
std::expected<InputObject, std::string> parse_input_object(
    std::span<const std::uint8_t> bytes, const quarn_native::target::TargetSpec& target) {
    // The bytes ".quarn." mark an object of this toolchain: it never goes to a foreign reader, so
    // its own reader's error is the one reported.
    static constexpr std::string_view kMarker = ".quarn.";
    // The search covers the whole file, not just section names, and its result matters only once
    // the own reader has failed.
    const bool ours = std::search(bytes.begin(), bytes.end(), kMarker.begin(), kMarker.end()) != bytes.end();
    std::expected<object64::ObjectImage, std::string> image;
    if (target == spec("x86_64-quarn-windows")) {
        image = coff64::parse_object(bytes);
        if (!image) {
            if (ours) return Fail(error("E_LINK64_COFF_OBJECT", image.error()));
            auto foreign = external_coff64::parse_external_amd64_object(bytes);
            if (!foreign) return Fail(error("E_LINK64_EXTERNAL_OBJECT", foreign.error().message));
            image = std::move(*foreign);
        }
    } else if (target == spec("x86_64-quarn-none") || target == spec("x86_64-quarn-linux")) {
        image = object64::parse_relocatable(bytes);
        if (!image) {
            if (ours) return Fail(error("E_LINK64_OBJECT", image.error()));
            auto foreign = external_elf64::parse_external_x86_64_object(bytes, target);
            // This one fault is returned as patch_exceeds_section() instead of under
            // E_LINK64_EXTERNAL_OBJECT.
            if (!foreign && foreign.error().fault == external_elf64::ExternalElf64Fault::PatchOutsideSection) {
                return Fail(patch_exceeds_section());
            }
            if (!foreign) return Fail(error("E_LINK64_EXTERNAL_OBJECT", foreign.error().message));
            image = std::move(*foreign);
        }
    } else {
        image = object64::parse_relocatable(bytes);
        if (!image) return Fail(error("E_LINK64_OBJECT", image.error()));
    }
    InputObject object;
    // Target and entry ABI are copied out before the image is moved into `object` below.
    object.target = image->target;
    object.entry_abi = image->entry;
    object.object = std::move(*image);
    return object;
}

// Looks a name up from the point of view of object `index`: first its own local symbols, then the
// linker's synthetic symbols, then the global definitions. A local definition thus hides a global
// of the same name for that object alone. `index` must be the object's position in `objects`, the
// same number that keys `placements`.
std::expected<std::uint64_t, std::string> resolve_symbol(
    std::uint64_t index, const std::string& name, const std::vector<InputObject>& objects,
    const std::map<std::string, std::uint64_t>& synthetic,
    const std::map<std::string, GlobalDefinition>& globals, const Placements& placements,
    const std::array<std::uint64_t, 4>& bases) {
    for (const auto& symbol : objects[index].object.symbols) {
        if (symbol.binding != object64::SymbolBinding::Local || symbol.name != name) continue;
        if (symbol.definition) {
            return address_of(bases, placements, index, symbol.definition->section, symbol.definition->value);
        }
        // A local symbol without a definition ends the scan, and the name is then sought among the
        // synthetic and global symbols.
        break;
    }
    // Synthetic symbols already hold absolute addresses, while a global definition holds an
    // object, a section and a value that address_of must still add up.
    if (const auto found = synthetic.find(name); found != synthetic.end()) return found->second;
    if (const auto found = globals.find(name); found != globals.end()) {
        return address_of(bases, placements, found->second.object, found->second.section, found->second.value);
    }
    return Fail(error("E_LINK64_UNDEFINED_SYMBOL", concat("undefined symbol `", quoted_text(name),
                                                          "` referenced by `",
                                                          quoted_path(objects[index].name), "`")));
}

// Joins sections of the same kind in object order and records where each object's part begins,
// relative to the start of the merged section. File sections are copied and BSS is only counted,
// so the input objects stay intact for the later steps.
std::expected<MergedSections, std::string> merge_sections(const std::vector<InputObject>& objects) {
    MergedSections out;
    for (std::uint64_t i = 0; i < objects.size(); ++i) {
        for (Section kind : kKinds) {
            const auto found = objects[i].object.sections.find(kind);
            if (found == objects[i].object.sections.end()) {
                // An absent section is placed at the current end of its kind, without alignment.
                // Using `find` instead of operator[] avoids creating an empty merged section,
                // which apply_relocations would then take for a present one.
                const auto list = out.sections.find(kind);
                out.placements[{i, kind}] = kind == Section::Bss ? out.bss_total
                                            : list == out.sections.end() ? 0
                                                                         : list->second.size();
                continue;
            }
            const object64::SectionData& section = found->second;
            const std::uint64_t align = section.alignment;
            // The rounding mask below works only for powers of two: 16 & 15 is 0 and passes, 24 &
            // 23 is 16 and is refused. Zero needs its own test because align - 1 would wrap.
            if (align == 0 || (align & (align - 1)) != 0) {
                return Fail(error("E_LINK64_ALIGNMENT", "invalid section alignment"));
            }
            const std::uint64_t current =
                kind == Section::Bss ? out.bss_total : out.sections[kind].size();
            std::uint64_t rounded = 0;
            if (!add(current, align - 1, rounded)) {
                return Fail(error("E_LINK64_OVERFLOW", "section alignment overflows"));
            }
            // With 10 bytes already merged and an alignment of 16, `rounded` is 25 and the offset
            // 16. The offset is relative to the section, so the final address is aligned only if
            // the section's base is aligned as well.
            const std::uint64_t offset = rounded & ~(align - 1);
            out.placements[{i, kind}] = offset;
            if (kind == Section::Bss) {
                const auto* size = std::get_if<object64::Uninitialized>(&section.payload);
                if (size == nullptr) return Fail(error("E_LINK64_SECTION", "BSS must be uninitialized"));
                // The total ends right after the last object's BSS; padding is added only in front
                // of a part, not after the last one.
                if (!add(offset, size->size, out.bss_total)) {
                    return Fail(error("E_LINK64_OVERFLOW", "BSS merge overflows"));
                }
            } else {
                const auto* bytes = std::get_if<object64::FileBytes>(&section.payload);
                if (bytes == nullptr) return Fail(error("E_LINK64_SECTION", "file section is uninitialized"));
                auto& list = out.sections[kind];
                // `offset` is at least the current size, so this only grows the list, filling the
                // alignment gap with zeros in every kind, text included.
                list.resize(static_cast<std::size_t>(offset), 0);
                list.insert(list.end(), bytes->bytes.begin(), bytes->bytes.end());
            }
        }
    }
    return out;
}

// Patches the merged bytes in place and returns how many relocations were applied. Placements,
// globals and synthetic symbols must be final by now, since each patch stores a value computed
// from them. After a failure earlier patches remain in `merged`, which the caller then discards.
std::expected<std::uint64_t, std::string> apply_relocations(
    const std::vector<InputObject>& objects, MergedSections& merged,
    const std::map<std::string, std::uint64_t>& synthetic,
    const std::map<std::string, GlobalDefinition>& globals, const std::array<std::uint64_t, 4>& bases) {
    std::uint64_t applied = 0;
    for (std::uint64_t i = 0; i < objects.size(); ++i) {
        for (const auto& relocation : objects[i].object.relocations) {
            auto s = resolve_symbol(i, relocation.symbol, objects, synthetic, globals, merged.placements, bases);
            if (!s) return Fail(s.error());
            std::uint64_t offset = 0;
            if (!add(merged.placements.at({i, relocation.section}), relocation.offset, offset)) {
                return Fail(error("E_LINK64_OVERFLOW", "relocation offset overflows"));
            }
            std::uint64_t place = 0;
            if (!add(bases[static_cast<std::size_t>(relocation.section)], offset, place)) {
                return Fail(error("E_LINK64_OVERFLOW", "relocation place overflows"));
            }
            const auto list = merged.sections.find(relocation.section);
            // merge_sections keeps no byte list for BSS, so a relocation that targets BSS ends
            // here.
            if (list == merged.sections.end()) {
                return Fail(error("E_LINK64_RELOCATION", "relocation section is absent"));
            }
            // `offset` indexes the merged bytes and `place` is the absolute address of the same
            // spot. With base 0x1000, placement 0x40 and relocation offset 4 they are 0x44 and
            // 0x1044.
            if (auto ok = apply_relocation(list->second, offset, relocation.kind, *s, relocation.addend, place); !ok) {
                return Fail(ok.error());
            }
            ++applied;
        }
    }
    return applied;
}

// Runs the steps in a fixed order and returns the first failure, without a partial result. Once
// members are pulled, the object list must keep its order: positions in it key the placements and
// are stored in every GlobalDefinition. `bases` holds one address per Section value, and
// `image_start` is used solely for the synthetic symbols.
std::expected<LinkedSections, std::string> link_objects_with_image_start(
    std::span<const LinkInput> inputs, const quarn_native::target::TargetSpec& target,
    const std::array<std::uint64_t, 4>& bases, const std::string& entry,
    std::optional<std::uint64_t> image_start) {
    // Read every input, every archive member included, so a bad member fails the link.
    auto read = read_inputs(inputs, target);
    if (!read) return Fail(read.error());
    auto& [objects, archives] = *read;

    // Pull archive members while they define a needed name.
    pull_members(objects, archives, entry);
    archives.clear();

    // Every object must be built for exactly the link target.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The whole target description is compared, not just the triple. The number in the message
        // is a position in the linked list, plain objects in name order followed by pulled
        // members, not a position in the caller's inputs.
        if (objects[i].target != target) {
            return Fail(concat("E_TARGET_MISMATCH: input ", i, " is `", objects[i].target.triple,
                               "` but link target is `", target.triple, "`"));
        }
    }

    // Interrupt handlers and their uses must agree.
    if (auto ok = check_interrupt_metadata(objects); !ok) return Fail(ok.error());

    // At most one object says how the entry is called.
    std::optional<object64::EntryAbi> entry_abi;
    for (const InputObject& object : objects) {
        if (!object.entry_abi) continue;
        // If no object carries entry metadata the value stays empty and is handed on that way in
        // the result.
        if (entry_abi) return Fail(error("E_LINK64_ENTRY_METADATA", "multiple objects define .quarn.entry"));
        entry_abi = object.entry_abi;
    }

    // Merge the sections; layout fixed relative to the bases from here on.
    auto merged = merge_sections(objects);
    if (!merged) return Fail(merged.error());

    // Every symbol inside the section its object placed.
    if (auto ok = check_symbol_ranges(objects); !ok) return Fail(ok.error());

    // One global definition per name.
    std::map<std::string, GlobalDefinition> globals;
    for (std::uint64_t i = 0; i < objects.size(); ++i) {
        for (const auto& symbol : objects[i].object.symbols) {
            if (symbol.binding != object64::SymbolBinding::Global || !symbol.definition) continue;
            // emplace leaves the first definition in place and reports failure for a second, which
            // makes any repeated global name an error. Values stay relative to the section here;
            // addresses are computed later.
            if (!globals.emplace(symbol.name, GlobalDefinition{i, symbol.definition->section,
                                                               symbol.definition->value})
                     .second) {
                return Fail(error("E_LINK64_DUPLICATE_SYMBOL",
                                  concat("duplicate strong symbol `", quoted_text(symbol.name), "`")));
            }
        }
    }

    // The linker's own symbols, names reserved for them, and the Windows `_fltused` word.
    auto synthetic = kernel_synthetic_symbols(target.executable_format, bases[3], merged->bss_total, image_start);
    // These symbols depend on the total BSS size, so they can be made only after the merge. The
    // total does not change afterwards, because the _fltused word goes into data.
    if (!synthetic) return Fail(synthetic.error());
    if (!synthetic->empty()) {
        for (const InputObject& object : objects) {
            for (const auto& symbol : object.object.symbols) {
                // Binding is not considered, so a local definition is refused too; resolve_symbol
                // would otherwise prefer it to the linker's symbol within that object. Plain
                // references to these names are allowed.
                if (symbol.definition && synthetic->contains(symbol.name)) {
                    return Fail(error("E_LINK64_RESERVED_SYMBOL",
                                      concat("input defines reserved linker symbol `", quoted_text(symbol.name), "`")));
                }
            }
        }
    }
    // Windows compilers refer to _fltused from code that uses floating point, and a C runtime
    // normally defines it. The link supplies the word itself only if some object needs it and no
    // object defines it globally.
    if (target == spec("x86_64-quarn-windows") && !globals.contains("_fltused")) {
        const bool referenced = std::any_of(objects.begin(), objects.end(), [](const InputObject& o) {
            return std::any_of(o.object.symbols.begin(), o.object.symbols.end(), [](const auto& s) {
                return s.binding == object64::SymbolBinding::Global && !s.definition && s.name == "_fltused";
            });
        });
        if (referenced) {
            auto& data = merged->sections[Section::Data];
            // Rounds the data size up to a multiple of 4, for example 10 to 12. The word goes
            // after everything already merged, so no recorded placement moves.
            data.resize((data.size() + 3) & ~std::size_t{3}, 0);
            std::uint64_t address = 0;
            // The size is read after the padding and before the insertion, so it is the offset of
            // the new word.
            if (!add(bases[2], data.size(), address)) {
                return Fail(error("E_LINK64_OVERFLOW", "synthetic _fltused address overflows"));
            }
            data.insert(data.end(), {1, 0, 0, 0});
            (*synthetic)["_fltused"] = address;
        }
    }

    // Symbols resolved: every global definition gets its absolute address.
    std::map<std::string, std::uint64_t> symbols = *synthetic;
    for (const auto& [name, definition] : globals) {
        auto address = address_of(bases, merged->placements, definition.object, definition.section, definition.value);
        if (!address) return Fail(address.error());
        // This cannot replace a synthetic symbol: definitions of reserved names were refused
        // above, and _fltused is added only when no global has that name.
        symbols[name] = *address;
    }
    // The entry may be a global or a synthetic symbol. Local symbols are not in this map, so a
    // local function cannot serve as the entry.
    const auto entry_symbol = symbols.find(entry);
    if (entry_symbol == symbols.end()) {
        return Fail(error("E_LINK64_ENTRY", concat("missing entry symbol `", quoted_text(entry), "`")));
    }

    // Patch every relocation in object and list order.
    auto applied = apply_relocations(objects, *merged, *synthetic, globals, bases);
    if (!applied) return Fail(applied.error());

    // A global reference nothing defines fails even when no relocation uses it.
    std::set<std::string> undefined;
    // A name that a relocation could not resolve has already failed above, with the referring
    // object named. What remains are references no relocation uses. The set is ordered, so the
    // name reported does not depend on object order.
    for (const InputObject& object : objects) {
        for (const auto& symbol : object.object.symbols) {
            if (symbol.binding == object64::SymbolBinding::Global && !symbol.definition &&
                !synthetic->contains(symbol.name) && !globals.contains(symbol.name)) {
                undefined.insert(symbol.name);
            }
        }
    }
    if (!undefined.empty()) {
        return Fail(error("E_LINK64_UNDEFINED_SYMBOL",
                          concat("undefined symbol `", quoted_text(*undefined.begin()), "`")));
    }

    LinkedSections out;
    // For a kind no object contained, operator[] creates an empty list, so the output field is
    // empty and needs no special case.
    out.text = std::move(merged->sections[Section::Text]);
    out.rodata = std::move(merged->sections[Section::Rodata]);
    out.data = std::move(merged->sections[Section::Data]);
    out.target = target;
    out.bss_size = merged->bss_total;
    // The iterator points into `symbols`, so the entry address is read before that map is moved
    // into the result.
    out.entry = entry_symbol->second;
    out.symbols = std::move(symbols);
    out.relocations_applied = *applied;
    out.entry_abi = entry_abi;
    out.largest_input_section = largest_input_section(objects, true);
    out.largest_file_section = largest_input_section(objects, false);
    return out;
}

}  // namespace quarn_native::linker64
