#include "quarn_link/i686/driver.hpp"

#include <algorithm>
#include <vector>

#include "quarn_link/i686/bootstrap.hpp"
#include "quarn_link/i686/inputs.hpp"
#include "quarn_link/i686/metadata.hpp"
#include "quarn_link/i686/relocate.hpp"
#include "quarn_link/i686/symbols.hpp"
#include "quarn_link/image/elf32_user.hpp"
#include "support/text.hpp"

namespace quarn_native::linker {
namespace {

using quarn_support::escape_controls;

// The writer of the link's kind, with its failures mapped for the link.
std::expected<elf32::ElfArtifact, Diagnostic> write_image(const MergedImage& image, LinkKind kind) {
    auto artifact = kind == LinkKind::Kernel ? elf32::write_linked_executable(image) : elf32::write_user_executable(image);
    if (!artifact) return std::unexpected(map_elf_layout_error(std::move(artifact).error()));
    return artifact;
}

std::string location_text(const DefinitionLocation& location) {
    if (const auto* input = std::get_if<definition_location::Input>(&location)) {
        return "Input { input: " + std::to_string(input->input) + ", symbol: " + std::to_string(input->symbol) + " }";
    }
    const auto& synthetic = std::get<definition_location::Synthetic>(location);
    return "Synthetic { section: " + std::string(object::name(synthetic.section)) +
           ", offset: " + std::to_string(synthetic.offset) + " }";
}

std::expected<elf32::ElfArtifact, Diagnostic> link_inputs(std::span<const LinkInput> inputs, LinkKind kind) {
    if (inputs.empty()) return std::unexpected(Diagnostic::make(DiagnosticCategory::Link, "cannot link an empty object set"));
    auto parsed = parse_inputs_and_archives(inputs, entry_symbol(kind));
    if (!parsed) return std::unexpected(parsed.error());
    // Link order: by name, bytewise; input indexes count in this order.
    std::stable_sort(parsed->begin(), parsed->end(),
                     [](const ParsedInput& a, const ParsedInput& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < parsed->size(); ++i) {
        if ((*parsed)[i - 1].name == (*parsed)[i].name) {
            return std::unexpected(Diagnostic::make(DiagnosticCategory::Link, "duplicate linker input name '" +
                                                                                  quarn_support::quoted_path((*parsed)[i].name) + "'"));
        }
    }
    return link_parsed(*parsed, kind);
}

}  // namespace

std::expected<elf32::ElfArtifact, Diagnostic> link_object_bytes(std::span<const LinkInput> inputs) {
    return link_inputs(inputs, LinkKind::Kernel);
}

std::expected<elf32::ElfArtifact, Diagnostic> link_user_object_bytes(std::span<const LinkInput> inputs) {
    return link_inputs(inputs, LinkKind::User);
}

Diagnostic map_elf_layout_error(Diagnostic diagnostic) {
    if (diagnostic.category == DiagnosticCategory::Elf &&
        (diagnostic.message.find("overflow") != std::string::npos ||
         diagnostic.message.find("exceeds bound") != std::string::npos)) {
        return Diagnostic::make(DiagnosticCategory::LayoutOverflow, diagnostic.message);
    }
    return diagnostic;
}

std::string link_dump(std::span<const ParsedInput> inputs, const MergedImage& image, const GlobalMap& globals,
                      LinkKind kind) {
    std::string out = "QUARN STATIC LINK ELF32 EM_386\n";
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const std::string name = escape_controls(inputs[index].name);
        out += "input " + std::to_string(index) + " " + name + "\n";
        for (const object::ObjectSection section : object::kObjectSections) {
            const auto placement = image.placements.find({index, section});
            if (placement == image.placements.end()) continue;
            out += "placement " + name + " " + std::string(object::section_name(section)) + "+0x" +
                   object::hex8(placement->second) + "\n";
        }
    }
    // A user link reserves no stack and defines no stack symbol.
    const std::string stack = kind == LinkKind::Kernel ? "__quarn_stack_top" : "none";
    out += "bootstrap .text+0x00000000 size=" + std::to_string(image.bootstrap_size) + " entry=" +
           std::string(entry_symbol(kind)) + " stack=" + stack + "\n";
    out += "stack .bss+0x" + object::hex8(image.stack_bottom) + "..0x" + object::hex8(image.stack_top) + "\n";
    for (const auto& [name, definition] : globals) {
        out += "global " + escape_controls(name) + " " + std::string(object::name(definition.kind)) + " " +
               location_text(definition.location) + "\n";
    }
    return out;
}

std::expected<elf32::ElfArtifact, Diagnostic> link_parsed(std::span<const ParsedInput> inputs, LinkKind kind) {
    // Whole-program marker checks: profiles and drop contracts, and for kernels the interrupt,
    // entry and task markers; they decide the stub and the trampoline.
    auto metadata = check_link_metadata(inputs, kind);
    if (!metadata) return std::unexpected(metadata.error());
    // The stub (and trampoline) open the merged .text.
    auto image = start_merged_image(kind, *metadata);
    if (!image) return std::unexpected(image.error());
    // Every input's sections after it, then .bss and the kernel's bootstrap stack.
    if (auto merged = merge_file_sections(*image, inputs); !merged) return std::unexpected(merged.error());
    if (auto bss = merge_bss(*image, inputs, kind); !bss) return std::unexpected(bss.error());
    // The symbols the image publishes.
    const BootstrapFacts facts = bootstrap_facts(*image, kind);
    auto symbols = build_executable_symbols(inputs, image->placements, facts);
    if (!symbols) return std::unexpected(symbols.error());
    image->symbols = std::move(*symbols);
    image->entry_offset = 0;
    // The global names that resolve references, and the references they must satisfy.
    auto globals = build_global_map(inputs, facts);
    if (!globals) return std::unexpected(globals.error());
    if (auto checked = check_global_references(*globals, inputs, entry_symbol(kind)); !checked) {
        return std::unexpected(checked.error());
    }
    // First writer pass: only the section addresses matter, and they do not depend on the
    // relocated contents.
    auto first = write_image(*image, kind);
    if (!first) return std::unexpected(first.error());
    const SectionAddresses addresses{first->layout.text_address, first->layout.rodata_address,
                                     first->layout.data_address, first->layout.bss_address};
    // Patch the stub, then every input relocation, in place.
    std::string relocation_lines;
    const PlacementMap placements = image->placements;
    if (auto applied = apply_bootstrap_relocations(*image, addresses, *globals, inputs, placements, relocation_lines,
                                                   entry_symbol(kind));
        !applied) {
        return std::unexpected(applied.error());
    }
    if (auto applied = apply_input_relocations(*image, addresses, *globals, inputs, placements, relocation_lines);
        !applied) {
        return std::unexpected(applied.error());
    }
    // Second writer pass on the patched sections: the result.
    auto artifact = write_image(*image, kind);
    if (!artifact) return std::unexpected(artifact.error());
    artifact->dump = link_dump(inputs, *image, *globals, kind) + relocation_lines + artifact->dump;
    return artifact;
}

}  // namespace quarn_native::linker
