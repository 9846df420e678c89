// The symbol record that the i686 linker hands to the ELF32 image writers.
#pragma once

#include <cstdint>
#include <string>

#include "quarn_object/elf32/object.hpp"

namespace quarn_native::elf32 {

// One symbol of an executable's symbol table; `value` is an offset inside `section`, never an
// address (the writers add the section's load address).
struct ExecutableSymbol {
    std::string name;
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    object::SymbolBinding binding = object::SymbolBinding::Global;
    object::SymbolKind kind = object::SymbolKind::Function;
    object::ObjectSection section = object::ObjectSection::Text;
    friend bool operator==(const ExecutableSymbol&, const ExecutableSymbol&) = default;
};

}  // namespace quarn_native::elf32
