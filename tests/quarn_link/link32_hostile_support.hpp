// Shared by the hostile-input tests of the i686 linker: every front-half step of a link in order,
// and a tally of outcomes in which every failure must carry a message.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <vector>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/bootstrap.hpp"
#include "quarn_link/i686/inputs.hpp"
#include "quarn_link/i686/metadata.hpp"
#include "quarn_link/i686/symbols.hpp"

namespace linker32_test {

// The steps of the front half for `inputs` in link order, with every global's address taken at
// `addresses`; the first failure ends the chain.
inline std::expected<void, Diagnostic> run_front_half(const std::vector<linker::ParsedInput>& inputs,
                                                      linker::LinkKind kind,
                                                      const linker::SectionAddresses& addresses) {
    const auto metadata = linker::check_link_metadata(inputs, kind);
    if (!metadata) return std::unexpected(metadata.error());
    auto image = linker::start_merged_image(kind, *metadata);
    if (!image) return std::unexpected(image.error());
    if (auto merged = linker::merge_file_sections(*image, inputs); !merged) return merged;
    if (auto bss = linker::merge_bss(*image, inputs, kind); !bss) return bss;
    const auto facts = linker::bootstrap_facts(*image, kind);
    auto symbols = linker::build_executable_symbols(inputs, image->placements, facts);
    if (!symbols) return std::unexpected(symbols.error());
    const auto globals = linker::build_global_map(inputs, facts);
    if (!globals) return std::unexpected(globals.error());
    for (const auto& [name, definition] : *globals) {
        (void)linker::definition_address(definition.location, inputs, image->placements, addresses);
    }
    return linker::check_global_references(*globals, inputs, linker::entry_symbol(kind));
}

// Tallies outcomes; a failure must say something.
struct Outcomes {
    int succeeded = 0;
    int failed = 0;
    void add(const std::expected<void, Diagnostic>& result) {
        if (result) {
            ++succeeded;
        } else {
            ++failed;
            EXPECT_FALSE(result.error().message.empty());
        }
    }
};

}  // namespace linker32_test
