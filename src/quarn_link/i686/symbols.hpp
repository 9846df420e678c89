// The two symbol views of an i686 link: the executable symbol list that the ELF32 writers
// publish (locals qualified by their input's name), and the global map that resolves references,
// with its checks; and the load address of a definition.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_link/i686/link_types.hpp"

namespace quarn_native::linker {

// The stub facts the symbol steps need from a MergedImage.
struct BootstrapFacts {
    std::uint32_t bootstrap_size = 0;
    OptionalField task_trampoline;
    std::uint32_t stack_bottom = 0;
    std::uint32_t stack_top = 0;
    std::uint32_t bss_size = 0;
    LinkKind kind = LinkKind::Kernel;
};

BootstrapFacts bootstrap_facts(const MergedImage& image, LinkKind kind);

// The executable name of a local symbol of `input_name` with merged value `value`: an empty
// name becomes the section's name, "__quarn_m<digits>_" loses its digits, a string literal
// becomes "__quarn_string_at_<value as 8 hex digits>", and the result is "{input}::{name}".
std::string qualified_local_name(std::string_view input_name, object::ObjectSection section, std::string_view name,
                                 std::uint32_t value);

// Synthetic symbols first, then every defined, non-section, non-marker symbol of every input.
std::expected<std::vector<elf32::ExecutableSymbol>, Diagnostic> build_executable_symbols(
    std::span<const ParsedInput> inputs, const PlacementMap& placements, const BootstrapFacts& facts);

// The linker's own names, then every global definition of every input; a second definition of
// a name fails.
std::expected<GlobalMap, Diagnostic> build_global_map(std::span<const ParsedInput> inputs,
                                                      const BootstrapFacts& facts);

// The entry symbol is a defined function, and every global reference finds a definition of
// the same kind.
std::expected<void, Diagnostic> check_global_references(const GlobalMap& globals,
                                                         std::span<const ParsedInput> inputs,
                                                         std::string_view entry);

// The load address of a definition.
std::expected<std::uint32_t, Diagnostic> definition_address(const DefinitionLocation& location,
                                                            std::span<const ParsedInput> inputs,
                                                            const PlacementMap& placements,
                                                            const SectionAddresses& addresses);

}  // namespace quarn_native::linker
