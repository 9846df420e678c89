// The whole-program checks of the marker symbols that code generation and the build pipeline
// leave in each object: profiles, drop contracts, interrupt handlers and uses, the kernel entry
// contract and tasks. Each check stops at its first failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_link/i686/link_types.hpp"

namespace quarn_native::linker {

// An optional "+" then one or more ASCII digits whose value is at most `max`; anything else
// (a sign "-", another character, an empty text, a larger value) is nothing. Leading zeros are
// read without limit and the value never wraps.
std::optional<std::uint32_t> parse_marker_decimal(std::string_view text, std::uint32_t max);

// The pieces of `text` between ":" separators, empty pieces kept.
std::vector<std::string_view> split_marker(std::string_view text);

std::expected<void, Diagnostic> check_profiles(std::span<const ParsedInput> inputs, LinkKind kind);
std::expected<void, Diagnostic> check_drop_contracts(std::span<const ParsedInput> inputs);
std::expected<void, Diagnostic> check_interrupt_markers(std::span<const ParsedInput> inputs);
std::expected<EntryContract, Diagnostic> check_entry_markers(std::span<const ParsedInput> inputs);
// True when a trampoline record or a task reference was seen.
std::expected<bool, Diagnostic> check_task_markers(std::span<const ParsedInput> inputs);

// The checks of a link of `kind` in link order: profiles and drop contracts always, then for
// kernel links the interrupt, entry and task markers.
std::expected<LinkMetadata, Diagnostic> check_link_metadata(std::span<const ParsedInput> inputs, LinkKind kind);

}  // namespace quarn_native::linker
