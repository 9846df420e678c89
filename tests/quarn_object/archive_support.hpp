// Shared by the archive tests: small i686 and x86-64 member objects and a raw archive builder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "elf32_test_images.hpp"
#include "object64_support.hpp"
#include "quarn_object/archive/archive.hpp"

namespace archive_test {

using Bytes = std::vector<std::uint8_t>;
using quarn_native::archive::ArchiveMember;

// An i686 object whose .text holds one RET per global, each global defined at its own RET.
inline Bytes i686_object(const std::vector<std::string>& globals) {
    using namespace quarn_test::elf32;
    ObjectImage image = ObjectImage::empty();
    auto& text = section_bytes(image, ObjectSection::Text);
    for (std::size_t i = 0; i < globals.size(); ++i) {
        text.push_back(0xC3);
        image.symbols.push_back(make_symbol(globals[i], SymbolBinding::Global, SymbolKind::Function,
                                            Defined{ObjectSection::Text, static_cast<std::uint32_t>(i)}, 1));
    }
    image.symbols.push_back(make_symbol("local_helper", SymbolBinding::Local, SymbolKind::Function,
                                        Defined{ObjectSection::Text, 0}));
    image.symbols.push_back(make_symbol("ext_undefined", SymbolBinding::Global, SymbolKind::Function, Undefined{}));
    auto written = write_relocatable(image);
    EXPECT_TRUE(written.has_value());
    return written ? written->bytes : Bytes{};
}

// An x86-64 object for `triple` with the same shape.
inline Bytes x86_64_object(const std::vector<std::string>& globals, std::string_view triple = "x86_64-quarn-linux") {
    using namespace object64_test;
    ImageBuilder builder(triple);
    Bytes text(globals.size(), 0xC3);
    builder.bytes(Section::Text, text);
    for (std::size_t i = 0; i < globals.size(); ++i) builder.defined(globals[i], Section::Text, i);
    return write_elf(builder.image);
}

// A raw archive: the magic, then each (header name, data) through append_member.
inline Bytes raw_archive(const std::vector<std::pair<std::string, Bytes>>& members) {
    Bytes out(quarn_native::archive::kMagic.begin(), quarn_native::archive::kMagic.end());
    for (const auto& [name, data] : members) {
        auto appended = quarn_native::archive::append_member(out, name, data);
        EXPECT_TRUE(appended.has_value());
    }
    return out;
}

inline std::string text_at(const Bytes& bytes, std::size_t at, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + at, length);
}

}  // namespace archive_test
