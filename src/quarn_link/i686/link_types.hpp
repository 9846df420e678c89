// The records shared by the steps of the i686 static linker: its inputs, the parsed objects taking
// part in a link, the merged image handed to the ELF32 writers, and the global definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_link/image/elf32_types.hpp"
#include "quarn_native/mir/diagnostics.hpp"
#include "quarn_object/elf32/object.hpp"

namespace quarn_native::linker {

using diagnostics::Diagnostic;
using diagnostics::DiagnosticCategory;

// A named byte buffer given to the linker: a relocatable object or a static archive.
struct LinkInput {
    std::string name;
    std::vector<std::uint8_t> bytes;

    // Copies the name and takes the bytes over.
    static LinkInput make(std::string_view name, std::vector<std::uint8_t> bytes);
};

// One object taking part in a link: a direct input under its leaf name, or an archive member
// under "{archive}__{member}" with the archive's dots replaced by underscores.
struct ParsedInput {
    std::string name;
    object::ObjectImage object;
};

enum class LinkKind : std::uint8_t { Kernel, User };

// The kernel entry's calling contract named by the entry marker; `None` is built as `Legacy`.
enum class EntryContract : std::uint8_t { None, Legacy, MultibootV1 };

// The two facts the metadata checks hand to stub building.
struct LinkMetadata {
    EntryContract entry_contract = EntryContract::None;
    bool task_trampoline = false;
};

// (input index in link order, section) -> offset of that input's section in the merged section.
using PlacementKey = std::pair<std::size_t, object::ObjectSection>;
using PlacementMap = std::map<PlacementKey, std::uint32_t>;

// A 32-bit field of the stub patched later; `present` is 0 or 1.
struct OptionalField {
    std::uint32_t present = 0;
    std::uint32_t offset = 0;
    friend bool operator==(const OptionalField&, const OptionalField&) = default;
};

// The merged sections of one link. The first twelve fields are what the ELF32 writers read; the
// rest is the linker's own bookkeeping.
struct MergedImage {
    std::vector<std::uint8_t> text;
    std::vector<std::uint8_t> rodata;
    std::vector<std::uint8_t> data;
    std::vector<elf32::ExecutableSymbol> symbols;
    std::uint32_t bss_size = 0;
    std::uint32_t text_align = 16;
    std::uint32_t rodata_align = 1;
    std::uint32_t data_align = 1;
    std::uint32_t bss_align = 1;
    std::uint32_t entry_offset = 0;
    std::uint32_t stack_bottom = 0;
    std::uint32_t stack_top = 0;

    OptionalField stack_relocation;             // the stub's stack-top immediate
    std::uint32_t entry_relocation_offset = 0;  // the stub call's rel32 field
    std::uint32_t bootstrap_size = 0;
    OptionalField task_trampoline;
    PlacementMap placements;
};

namespace definition_location {
// The `symbol`-th symbol of the `input`-th input in link order.
struct Input {
    std::size_t input = 0;
    std::size_t symbol = 0;
    friend bool operator==(const Input&, const Input&) = default;
};
// A symbol the linker defines itself, at `offset` in the merged `section`.
struct Synthetic {
    object::ObjectSection section = object::ObjectSection::Text;
    std::uint32_t offset = 0;
    friend bool operator==(const Synthetic&, const Synthetic&) = default;
};
}  // namespace definition_location

using DefinitionLocation = std::variant<definition_location::Input, definition_location::Synthetic>;

struct GlobalDefinition {
    DefinitionLocation location;
    object::SymbolKind kind = object::SymbolKind::Function;
    friend bool operator==(const GlobalDefinition&, const GlobalDefinition&) = default;
};

using GlobalMap = std::map<std::string, GlobalDefinition, std::less<>>;

// Load addresses of the four merged sections, learnt from the first writer pass.
struct SectionAddresses {
    std::uint32_t text = 0;
    std::uint32_t rodata = 0;
    std::uint32_t data = 0;
    std::uint32_t bss = 0;

    std::uint32_t of(object::ObjectSection section) const;
};

// The link's entry symbol: "kernel_main" or "user_main".
std::string_view entry_symbol(LinkKind kind);

}  // namespace quarn_native::linker
