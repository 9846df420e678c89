// Small builders of parsed link inputs for the i686 linker tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_link/i686/link_types.hpp"
#include "quarn_object/elf32/object.hpp"

namespace linker32_test {

namespace object = quarn_native::object;
namespace linker = quarn_native::linker;
using quarn_native::diagnostics::Diagnostic;
using quarn_native::diagnostics::DiagnosticCategory;

// Called with a name alone, this gives a global function at offset 0 of Text, so symbols built
// that way share one offset; pass `value` when a test needs distinct places.
inline object::ObjectSymbol defined(std::string name, object::SymbolBinding binding = object::SymbolBinding::Global,
                                    object::SymbolKind kind = object::SymbolKind::Function,
                                    object::ObjectSection section = object::ObjectSection::Text,
                                    std::uint32_t value = 0) {
    return object::ObjectSymbol{std::move(name), object::Defined{section, value}, 0, binding, kind};
}

// Goes through `defined`, so kind, section and offset stay at its defaults and the binding alone
// changes.
inline object::ObjectSymbol local_function(std::string name) {
    return defined(std::move(name), object::SymbolBinding::Local);
}

inline object::ObjectSymbol undefined(std::string name, object::SymbolKind kind = object::SymbolKind::Function) {
    return object::ObjectSymbol{std::move(name), object::Undefined{}, 0, object::SymbolBinding::Global, kind};
}

// Starts from the empty image and replaces only its symbols and relocations. Section contents stay
// as `empty()` leaves them, and relocation offsets are not checked here.
inline linker::ParsedInput input(std::string name, std::vector<object::ObjectSymbol> symbols = {},
                                 std::vector<object::ObjectRelocation> relocations = {}) {
    object::ObjectImage image = object::ObjectImage::empty();
    image.symbols = std::move(symbols);
    image.relocations = std::move(relocations);
    return linker::ParsedInput{std::move(name), std::move(image)};
}

inline object::ObjectRelocation abs32_to(std::uint32_t symbol, std::uint32_t offset = 0) {
    return object::ObjectRelocation{object::ObjectSection::Text, offset, object::RelocationKind::Abs32, symbol, 0};
}
// The addend is -4 because the CPU counts from the end of the four-byte field. With the field at
// 0x10 and the target at 0x20, 0x20 - 4 - 0x10 stores 0xC, and 0x14 + 0xC is 0x20.
inline object::ObjectRelocation pc32_to(std::uint32_t symbol, std::uint32_t offset = 0) {
    return object::ObjectRelocation{object::ObjectSection::Text, offset, object::RelocationKind::Pc32, symbol, -4};
}

// Passes when `result` failed with exactly this category and message.
template <class T>
void expect_failure(const std::expected<T, Diagnostic>& result, DiagnosticCategory category, std::string_view message) {
    // Reading `error()` from a result that holds a value is undefined, so this must stop first. It
    // returns from this helper only; the calling test carries on.
    ASSERT_FALSE(result.has_value()) << "expected failure: " << message;
    EXPECT_EQ(quarn_native::diagnostics::name(result.error().category),
              quarn_native::diagnostics::name(category));
    EXPECT_EQ(result.error().message, message);
}

}  // namespace linker32_test
