/*
 * Builds link inputs, maps a section to its load address in the merged image, and names the symbol
 * where each kind of link starts.
 */
#include "quarn_link/i686/link_types.hpp"

namespace quarn_native::linker {

LinkInput LinkInput::make(std::string_view name, std::vector<std::uint8_t> bytes) {
    return LinkInput{std::string(name), std::move(bytes)};
}

std::uint32_t SectionAddresses::of(object::ObjectSection section) const {
    switch (section) {
        case object::ObjectSection::Text: return text;
        case object::ObjectSection::Rodata: return rodata;
        case object::ObjectSection::Data: return data;
        case object::ObjectSection::Bss: return bss;
    }
    // Reached only by a value that matches no case, which then gets the .text address.
    return text;
}

std::string_view entry_symbol(LinkKind kind) {
    return kind == LinkKind::Kernel ? "kernel_main" : "user_main";
}

}  // namespace quarn_native::linker
