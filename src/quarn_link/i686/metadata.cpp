/*
 * Reads what objects state about themselves in specially prefixed symbol names, and refuses the
 * link when a statement is malformed, repeated or unmatched. The checkers share one shape: walk
 * each input's symbols, pick the names with their prefix, parse the text after it, and return the
 * first problem as a Diagnostic. The interrupt and task checks also collect records during the
 * walk and match uses against definitions once it ends. check_link_metadata runs the checkers in
 * order and condenses their results into LinkMetadata. No state outlives a call.
 */
#include "quarn_link/i686/metadata.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <tuple>

#include "support/text.hpp"

namespace quarn_native::linker {
namespace {

using object::ObjectSymbol;
using object::SymbolBinding;
using object::SymbolKind;

// Each prefix ends in its own ":", so the text cut off after it starts directly with the first
// field. The length tests in the checkers below repeat these prefix lengths as numbers (13 for
// drop and task, 14 for entry, 18 for interrupt) and must change along with them.
constexpr std::string_view kProfilePrefix = "__quarn_profile:";
constexpr std::string_view kDropPrefix = "__quarn_drop:";
constexpr std::string_view kInterruptPrefix = "__quarn_interrupt:";
constexpr std::string_view kEntryPrefix = "__quarn_entry:";
constexpr std::string_view kTaskPrefix = "__quarn_task:";

// Matched as whole strings: the comma belongs to the name and the order of the two words is fixed.
// check_interrupt_markers rebuilds these spellings from a base plus ",cpl3_transition", so a
// change here has to be made there too.
constexpr std::array<std::string_view, 4> kInterruptClasses = {
    "error_code", "no_error_code", "error_code,cpl3_transition", "no_error_code,cpl3_transition"};

Diagnostic fail(DiagnosticCategory category, std::string message) {
    return Diagnostic::make(category, message);
}

std::string quoted(std::string_view name) { return "'" + quarn_support::quoted_text(name) + "'"; }

std::string quoted_input(std::string_view name) { return "'" + quarn_support::quoted_path(name) + "'"; }

bool is_defined(const ObjectSymbol& symbol) {
    return std::holds_alternative<object::Defined>(symbol.definition);
}

// The form that drop and task markers must have: a function symbol, private to its object and
// defined there. Being local, markers of the same name in two objects do not clash as globals, so
// the checkers look for duplicates themselves.
bool is_local_defined_function(const ObjectSymbol& symbol) {
    return symbol.binding == SymbolBinding::Local && symbol.kind == SymbolKind::Function && is_defined(symbol);
}

bool is_interrupt_class(std::string_view text) {
    return std::find(kInterruptClasses.begin(), kInterruptClasses.end(), text) != kInterruptClasses.end();
}

// The index of the first symbol of `image` satisfying `match`, if any.
template <class Match>
std::optional<std::size_t> first_symbol(const object::ObjectImage& image, Match match) {
    // Returns an index rather than a pointer because relocations name their symbol by its position
    // in the same table. When several symbols match, the first one decides, also for the
    // relocation test that follows.
    for (std::size_t i = 0; i < image.symbols.size(); ++i) {
        if (match(image.symbols[i])) return i;
    }
    return std::nullopt;
}

// `symbol` must be an index into this same image's table. An Abs32 entry means the object stores
// the symbol's address as a full word; a Pc32 reference, such as a direct call, does not count.
bool has_abs32_relocation_to(const object::ObjectImage& image, std::size_t symbol) {
    return std::any_of(image.relocations.begin(), image.relocations.end(), [&](const object::ObjectRelocation& r) {
        return r.kind == object::RelocationKind::Abs32 && r.symbol == symbol;
    });
}

}  // namespace

std::optional<std::uint32_t> parse_marker_decimal(std::string_view text, std::uint32_t max) {
    // Only one sign is taken off: "+7" reads as 7, while "++7" fails in the loop on the second
    // "+".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested after the sign is removed, so that a lone "+" is refused as well as an empty text.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit, and not once at the end, is what bounds the value. With max
        // 255, "0300" goes 0, 3, 30, 300 and stops at the last digit.
        if (value > max) return std::nullopt;  // value stays below 2^32 * 10: never wraps
    }
    return static_cast<std::uint32_t>(value);
}

// The pieces are views into the caller's text and live no longer than it does. There is always at
// least one piece: an empty text gives one empty piece, "a::b" gives "a", "" and "b", and a
// trailing ":" adds an empty last piece. Callers can therefore test the exact number of pieces to
// check a record's shape.
std::vector<std::string_view> split_marker(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

std::expected<void, Diagnostic> check_profiles(std::span<const ParsedInput> inputs, LinkKind kind) {
    for (const ParsedInput& input : inputs) {
        // Collected anew for each input, since the rule applies to every object by itself and not
        // to the link as a whole.
        std::vector<std::string_view> rests;
        for (const ObjectSymbol& symbol : input.object.symbols) {
            std::string_view name = symbol.name;
            if (name.starts_with(kProfilePrefix)) rests.push_back(name.substr(kProfilePrefix.size()));
        }
        if (kind == LinkKind::User) {
            // Exactly one profile symbol is required, and it must say "user". An object with none,
            // with two equal ones, or with another value is refused.
            if (rests.size() != 1 || rests.front() != "user") {
                return std::unexpected(fail(DiagnosticCategory::InvalidObject,
                                            "user link requires canonical user profile metadata in " +
                                                quoted_input(input.name)));
            }
        } else if (!rests.empty()) {
            // In a kernel link the mere presence of a profile symbol is enough to refuse the
            // object; its value is not looked at.
            return std::unexpected(
                fail(DiagnosticCategory::InvalidObject, "kernel link rejects user-profile object " + quoted_input(input.name)));
        }
    }
    return {};
}

// A record has four fields after the prefix: type, function and two decimal numbers, as in
// "__quarn_drop:T:f:12:0". A type may have one record in the whole link, while the function it
// names is looked up only in the object that carries the record.
std::expected<void, Diagnostic> check_drop_contracts(std::span<const ParsedInput> inputs) {
    // Lives across all inputs, so two objects that both describe the same type are caught. The
    // type names are copied into it.
    std::set<std::string, std::less<>> types;
    for (const ParsedInput& input : inputs) {
        for (const ObjectSymbol& symbol : input.object.symbols) {
            const std::string_view name = symbol.name;
            // A name that is just the bare prefix has 13 characters and is not skipped; it splits
            // into one empty piece and is reported as malformed below.
            if (name.size() <= 12 || !name.starts_with(kDropPrefix)) continue;
            if (!is_local_defined_function(symbol)) {
                return std::unexpected(
                    fail(DiagnosticCategory::InvalidObject, "invalid drop metadata symbol contract " + quoted(name)));
            }
            const auto pieces = split_marker(name.substr(kDropPrefix.size()));
            if (pieces.size() != 4) {
                return std::unexpected(
                    fail(DiagnosticCategory::InvalidObject, "malformed drop metadata symbol " + quoted(name)));
            }
            const auto fourth = parse_marker_decimal(pieces[3], 0xFFFFFFFFu);
            // The third field is only checked for being a 32-bit decimal and its value is dropped;
            // the fourth is kept because it decides whether the function is looked up.
            if (!fourth || !parse_marker_decimal(pieces[2], 0xFFFFFFFFu)) {
                return std::unexpected(
                    fail(DiagnosticCategory::InvalidObject, "malformed drop metadata identity " + quoted(name)));
            }
            const std::string_view type = pieces[0];
            const std::string_view function = pieces[1];
            if (!types.emplace(type).second) {
                return std::unexpected(
                    fail(DiagnosticCategory::DuplicateSymbol, "duplicate drop contract for type " + quoted(type)));
            }
            // Only a zero in the fourth field demands the function. It must then be defined in
            // this object, with either local or global binding; for a nonzero value the name is
            // not looked up.
            if (*fourth == 0) {
                const bool found = first_symbol(input.object, [&](const ObjectSymbol& s) {
                                       return s.kind == SymbolKind::Function && is_defined(s) && s.name == function;
                                   }).has_value();
                if (!found) {
                    return std::unexpected(fail(DiagnosticCategory::InvalidObject, "drop contract for " +
                                                                                       quoted(type) + " lacks function " +
                                                                                       quoted(function)));
                }
            }
        }
    }
    return {};
}

// Accepts two record shapes, "use:vector:class:handler" and "def:class:handler". Uses are checked
// against the vector's rules at once but matched to definitions only after the walk, so a use may
// come before its definition or sit in another object.
std::expected<void, Diagnostic> check_interrupt_markers(std::span<const ParsedInput> inputs) {
    // The text fields are views into the inputs' symbol names, which stay in place for the whole
    // call.
    struct Use {
        std::string_view interrupt_class;
        std::string_view handler;
        std::uint32_t vector;
    };
    std::vector<Use> uses;
    // Keyed by class and handler together: a repeated pair is a duplicate, while one handler under
    // two classes makes two separate entries.
    std::set<std::pair<std::string_view, std::string_view>> definitions;
    for (const ParsedInput& input : inputs) {
        for (const ObjectSymbol& symbol : input.object.symbols) {
            const std::string_view name = symbol.name;
            if (name.size() < 18 || !name.starts_with(kInterruptPrefix)) continue;
            const auto malformed = [&] {
                return std::unexpected(
                    fail(DiagnosticCategory::InvalidObject, "malformed interrupt metadata symbol " + quoted(name)));
            };
            // Class names contain a comma but no colon, so each stays in one piece. A handler
            // containing ":" would add a piece and fail the count.
            const auto pieces = split_marker(name.substr(kInterruptPrefix.size()));
            if (pieces.size() == 4 && pieces[0] == "use") {
                const std::string_view found_class = pieces[2];
                const std::string_view handler = pieces[3];
                // Comes before the vector is parsed, so a record with both a bad class and a bad
                // vector is reported as malformed.
                if (!is_interrupt_class(found_class) || handler.empty()) return malformed();
                const auto vector = parse_marker_decimal(pieces[1], 255);
                if (!vector) {
                    return std::unexpected(
                        fail(DiagnosticCategory::InvalidObject, "invalid interrupt vector metadata " + quoted(name)));
                }
                // Bit n of the mask is set when vector n takes an error code: 8, 10 to 14, and 17.
                // For vector 14 the shift leaves 9, whose low bit is 1; for vector 9 it leaves
                // 318, whose low bit is 0. The test against 18 comes first because shifting a
                // 32-bit value by 32 or more is undefined.
                const bool error_code = *vector < 18 && ((0x27D00u >> *vector) & 1u) != 0;
                const std::string expected_base = error_code ? "error_code" : "no_error_code";
                const std::string with_transition = expected_base + ",cpl3_transition";
                // Vector 128 accepts only the form with the transition, here
                // "no_error_code,cpl3_transition". Other vectors accept their base class with or
                // without it, so vector 14 takes "error_code" and "error_code,cpl3_transition" but
                // neither "no_error_code" form.
                const bool accepted = *vector == 128 ? found_class == with_transition
                                                     : (found_class == expected_base || found_class == with_transition);
                if (!accepted) {
                    return std::unexpected(fail(
                        DiagnosticCategory::InterruptClassMismatch,
                        quarn_support::concat("vector ", *vector, " requires ", expected_base,
                                              *vector == 128 ? ",cpl3_transition" : "", " handler, metadata names ",
                                              found_class)));
                }
                uses.push_back(Use{found_class, handler, *vector});
            } else if (pieces.size() == 3 && pieces[0] == "def") {
                const std::string_view found_class = pieces[1];
                const std::string_view handler = pieces[2];
                if (!is_interrupt_class(found_class) || handler.empty()) return malformed();
                if (!definitions.emplace(found_class, handler).second) {
                    return std::unexpected(fail(DiagnosticCategory::DuplicateSymbol,
                                                "duplicate interrupt definition metadata for " +
                                                    quarn_support::quoted_text(handler)));
                }
            } else {
                return malformed();
            }
        }
    }
    // Uses are kept in walk order, so the first unmatched one in link order is reported. The class
    // must match too: a handler defined under another class does not satisfy the use.
    for (const Use& use : uses) {
        if (!definitions.contains({use.interrupt_class, use.handler})) {
            return std::unexpected(fail(DiagnosticCategory::UndefinedSymbol,
                                        quarn_support::concat("interrupt vector ", use.vector, " references ",
                                                              use.interrupt_class, " handler ", quoted(use.handler),
                                                              " without matching metadata")));
        }
    }
    return {};
}

// Allows at most one entry record over all inputs and returns `None` when there is none, leaving
// the choice of a default to the caller.
std::expected<EntryContract, Diagnostic> check_entry_markers(std::span<const ParsedInput> inputs) {
    EntryContract contract = EntryContract::None;
    for (const ParsedInput& input : inputs) {
        for (const ObjectSymbol& symbol : input.object.symbols) {
            const std::string_view name = symbol.name;
            if (name.size() < 14 || !name.starts_with(kEntryPrefix)) continue;
            const std::string_view rest = name.substr(kEntryPrefix.size());
            EntryContract found = EntryContract::None;
            if (rest == "legacy") {
                found = EntryContract::Legacy;
            } else if (rest == "multiboot_v1") {
                found = EntryContract::MultibootV1;
            } else {
                return std::unexpected(fail(DiagnosticCategory::InvalidObject,
                                            "unsupported native entry metadata ABI " + quoted(rest)));
            }
            // `None` doubles as "nothing seen yet", which works because `found` has been set to a
            // real contract by this point. A second record is refused even if it names the same
            // contract.
            if (contract != EntryContract::None) {
                return std::unexpected(
                    fail(DiagnosticCategory::DuplicateSymbol, "multiple native entry metadata records"));
            }
            contract = found;
        }
    }
    return contract;
}

// Handles three record forms: "trampoline", "def:task" and "use:task". Besides its spelling, a
// record must be backed by the symbol table of its own object, and for the trampoline and for uses
// by a relocation as well.
std::expected<bool, Diagnostic> check_task_markers(std::span<const ParsedInput> inputs) {
    std::set<std::string, std::less<>> definitions;
    std::set<std::string, std::less<>> references;
    bool trampoline = false;
    for (const ParsedInput& input : inputs) {
        const object::ObjectImage& image = input.object;
        for (const ObjectSymbol& symbol : image.symbols) {
            const std::string_view name = symbol.name;
            if (name.size() < 13 || !name.starts_with(kTaskPrefix)) continue;
            if (!is_local_defined_function(symbol)) {
                return std::unexpected(
                    fail(DiagnosticCategory::InvalidObject, "invalid task metadata symbol contract " + quoted(name)));
            }
            const std::string_view rest = name.substr(kTaskPrefix.size());
            // One trampoline record is allowed per link. Its object must also refer to
            // `__quarn_task_trampoline` as an undefined global function and store its address,
            // which shows that the object really needs the symbol from outside.
            if (rest == "trampoline") {
                if (trampoline) {
                    return std::unexpected(
                        fail(DiagnosticCategory::DuplicateSymbol, "duplicate task trampoline metadata"));
                }
                const auto target = first_symbol(image, [](const ObjectSymbol& s) {
                    return s.name == "__quarn_task_trampoline" && s.binding == SymbolBinding::Global &&
                           s.kind == SymbolKind::Function && !is_defined(s);
                });
                if (!target) {
                    return std::unexpected(fail(DiagnosticCategory::InvalidObject,
                                                "task trampoline metadata lacks its undefined function symbol"));
                }
                if (!has_abs32_relocation_to(image, *target)) {
                    return std::unexpected(
                        fail(DiagnosticCategory::InvalidObject, "task trampoline metadata lacks R_386_32"));
                }
                trampoline = true;
                continue;
            }
            const bool is_def = rest.starts_with("def:");
            const bool is_use = rest.starts_with("use:");
            if (!is_def && !is_use) {
                return std::unexpected(
                    fail(DiagnosticCategory::InvalidObject, "malformed task metadata symbol " + quoted(name)));
            }
            // "def:" and "use:" are both four characters long, so one cut serves both.
            const std::string_view task = rest.substr(4);
            auto& set = is_def ? definitions : references;
            // The order of the tests matters: a name that is empty or contains ":" never enters
            // the set. Definitions and references have separate sets, so a task may have one of
            // each, but two objects that both reference the same task count as a duplicate.
            if (task.empty() || task.find(':') != std::string_view::npos || !set.emplace(task).second) {
                return std::unexpected(fail(DiagnosticCategory::DuplicateSymbol,
                                            std::string(is_def ? "duplicate or malformed task definition metadata for "
                                                               : "duplicate or malformed task reference metadata for ") +
                                                quoted(task)));
            }
            const auto function = first_symbol(image, [&](const ObjectSymbol& s) {
                return s.name == task && s.binding == SymbolBinding::Global && s.kind == SymbolKind::Function;
            });
            if (is_def) {
                if (!function) {
                    return std::unexpected(fail(DiagnosticCategory::InvalidObject, "task definition metadata for " +
                                                                                       quoted(task) +
                                                                                       " lacks a global function"));
                }
            } else {
                if (!function) {
                    return std::unexpected(fail(DiagnosticCategory::InvalidObject, "task reference metadata for " +
                                                                                       quoted(task) +
                                                                                       " lacks a function symbol"));
                }
                // The index found above belongs to this image, so the relocation has to come from
                // the object carrying the record; one in another object does not help.
                if (!has_abs32_relocation_to(image, *function)) {
                    return std::unexpected(fail(DiagnosticCategory::InvalidObject,
                                                "task reference metadata for " + quoted(task) + " lacks R_386_32"));
                }
            }
        }
    }
    // Runs after all inputs are read, so a reference may precede its definition. The set is
    // sorted, which makes the first missing task in name order the one reported.
    for (const std::string& reference : references) {
        if (!definitions.contains(reference)) {
            return std::unexpected(fail(DiagnosticCategory::UndefinedSymbol, "task entry " + quoted(reference) +
                                                                                 " has no checked task definition metadata"));
        }
    }
    return trampoline || !references.empty();
}

std::expected<LinkMetadata, Diagnostic> check_link_metadata(std::span<const ParsedInput> inputs, LinkKind kind) {
    if (auto profiles = check_profiles(inputs, kind); !profiles) return std::unexpected(profiles.error());
    if (auto drops = check_drop_contracts(inputs); !drops) return std::unexpected(drops.error());
    LinkMetadata metadata;
    // User links stop here with the default metadata, no entry contract and no trampoline.
    // Interrupt, entry and task markers in their objects are not examined.
    if (kind == LinkKind::User) return metadata;
    if (auto interrupts = check_interrupt_markers(inputs); !interrupts) return std::unexpected(interrupts.error());
    auto contract = check_entry_markers(inputs);
    if (!contract) return std::unexpected(contract.error());
    auto trampoline = check_task_markers(inputs);
    if (!trampoline) return std::unexpected(trampoline.error());
    // Filled in only once all checks have passed, so a caller never receives half-checked
    // metadata.
    metadata.entry_contract = *contract;
    metadata.task_trampoline = *trampoline;
    return metadata;
}

}  // namespace quarn_native::linker
